// Suggested commands from project folders made on disk: each manifest rule, the walk's limits, the
// ranking and the choosing, hostile files (FIFOs, devices, links, odd script names), and saving and
// removing through a real Actions object.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/thread_pool.hpp>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/Crypto.hpp"
#include "base/Json.hpp"
#include "core/ServiceError.hpp"
#include "projects/ActionSuggestions.hpp"
#include "projects/Actions.hpp"
#include "support/Await.hpp"
#include "support/TempHome.hpp"

namespace tarnwick::test {
namespace {

namespace fs = std::filesystem;

// A project folder under a private home, filled file by file.
class ProjectTree {
 public:
  explicit ProjectTree(const TempHome& home, const std::string& name = "shop") : root_(home.path() / "work" / name) {
    fs::create_directories(root_);
  }
  const fs::path& root() const { return root_; }
  std::string path(const std::string& relative = "") const {
    return relative.empty() ? root_.string() : (root_ / relative).string();
  }
  void write(const std::string& relative, const std::string& bytes) const {
    fs::create_directories((root_ / relative).parent_path());
    std::ofstream(root_ / relative, std::ios::binary) << bytes;
  }
  void folder(const std::string& relative) const { fs::create_directories(root_ / relative); }

 private:
  fs::path root_;
};

std::vector<std::string> commandsOf(const std::vector<ActionSuggestion>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.command);
  return out;
}

std::vector<std::string> namesOf(const std::vector<ActionSuggestion>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.name);
  return out;
}

using Strings = std::vector<std::string>;

std::vector<ActionSuggestion> ownScan(const ProjectTree& tree) {
  return ActionSuggestions::scanFolder(tree.path(), "shop", std::nullopt);
}

ActionSuggestion suggestionOf(const std::string& name, const std::string& command) {
  ActionSuggestion s;
  s.name = name;
  s.command = command;
  return s;
}

TEST(ActionSuggestionScan, PackageScriptsInTheTableOrderWithTheRunnerOfTheFirstLockFile) {
  TempHome home;
  ProjectTree tree(home);
  tree.write("package.json",
             R"({"scripts":{"deploy":"x","test:unit":"x","dev":"x","test":"x","lint":"x","typecheck":"x",)"
             R"("start":"x","preview":"x","build":"x","other":"x"}})");
  EXPECT_EQ(commandsOf(ownScan(tree)), (Strings{"npm run test", "npm run build", "npm run lint", "npm run typecheck",
                                                "npm run dev", "npm run start", "npm run preview", "npm run deploy"}));
  EXPECT_EQ(namesOf(ownScan(tree)),
            (Strings{"Run tests", "Build", "Lint", "Type check", "Start dev server", "Start", "Preview", "Deploy"}));
  tree.write("bun.lock", "");
  EXPECT_EQ(ownScan(tree).front().command, "bun run test");
  tree.write("bun.lockb", "");
  EXPECT_EQ(ownScan(tree).front().command, "bun run test");
  tree.write("yarn.lock", "");
  EXPECT_EQ(ownScan(tree).front().command, "yarn test");
  tree.write("pnpm-lock.yaml", "");
  EXPECT_EQ(ownScan(tree).front().command, "pnpm test");
}

TEST(ActionSuggestionScan, PackageJsonThatIsUnusableGivesNothing) {
  TempHome home;
  ProjectTree tree(home);
  for (const char* bytes : {R"({"scripts":["test"]})", R"([{"scripts":{"test":"x"}}])", R"({"scripts":{"test":)",
                            R"({"name":"x"})", "\xff\xfe"}) {
    tree.write("package.json", bytes);
    EXPECT_TRUE(ownScan(tree).empty()) << bytes;
  }
  // 999,999 bytes are read; 1,000,000 are not.
  std::string head = R"({"scripts":{"test":"x"},"pad":")";
  tree.write("package.json", head + std::string(999'999 - head.size() - 2, 'a') + "\"}");
  ASSERT_EQ(fs::file_size(tree.root() / "package.json"), 999'999u);
  EXPECT_EQ(commandsOf(ownScan(tree)), Strings{"npm run test"});
  tree.write("package.json", head + std::string(1'000'000 - head.size() - 2, 'a') + "\"}");
  EXPECT_TRUE(ownScan(tree).empty());
}

TEST(ActionSuggestionScan, FixedManifestsGiveTwoEachAndDifferentIds) {
  TempHome home;
  ProjectTree tree(home);
  tree.write("Package.swift", "");
  tree.write("Cargo.toml", "");
  tree.write("go.mod", "");
  auto found = ownScan(tree);
  EXPECT_EQ(commandsOf(found),
            (Strings{"swift test", "swift build", "cargo test", "cargo build", "go test ./...", "go build ./..."}));
  EXPECT_EQ(namesOf(found), (Strings{"Run tests", "Build", "Run tests", "Build", "Run tests", "Build"}));
  EXPECT_NE(found[0].id, found[2].id);
  for (const auto& s : found) {
    EXPECT_EQ(s.directory, tree.path());
    EXPECT_EQ(s.project, "shop");
    EXPECT_FALSE(s.confirm);
  }
}

TEST(ActionSuggestionScan, TheIdIsTheFirstEightBytesOfTheDigestOfFolderAndCommand) {
  EXPECT_EQ(ActionSuggestions::idOf("/srv/shop", "npm run test"),
            "s-" + crypto::hex(crypto::sha256("/srv/shop|npm run test").substr(0, 8)));
  // From sha256sum: printf '%s' '/srv/shop|npm run test' | sha256sum
  EXPECT_EQ(ActionSuggestions::idOf("/srv/shop", "npm run test"), "s-806ecfafde5a9e26");
}

TEST(ActionSuggestionScan, MakefileLines) {
  TempHome home;
  ProjectTree tree(home);
  tree.write("Makefile",
             ".PHONY: test\n"
             "\ttest: x\n"
             "test build: deps\n"
             "test:\n"
             "\n"
             "  lint\t : a b\n"
             "deploy := x\n"
             "release: all\n"
             "run\n"
             "test:\n"
             "other: x\n");
  auto found = ownScan(tree);
  EXPECT_EQ(commandsOf(found), (Strings{"make test", "make lint", "make deploy", "make release", "make test"}));
  EXPECT_EQ(namesOf(found), commandsOf(found));
  EXPECT_TRUE(found[3].confirm);
  EXPECT_TRUE(found[2].confirm);
  EXPECT_FALSE(found[0].confirm);
  // The walk keeps one of the twice-written target.
  EXPECT_EQ(commandsOf(ActionSuggestions::scan(tree.path(), "shop")),
            (Strings{"make test", "make lint", "make deploy", "make release"}));
}

TEST(ActionSuggestionScan, AMakefileWithCarriageReturnLineEndsReadsEveryLine) {
  // Chosen: one CR before each LF is part of the line end, so CR-LF files read like LF files.
  TempHome home;
  ProjectTree tree(home);
  tree.write("Makefile", "test:\r\nbuild: a\r\n\r\n.PHONY: x\r\nlint\r:\r\nrun:\r");
  EXPECT_EQ(commandsOf(ownScan(tree)), (Strings{"make test", "make build", "make run"}));
}

TEST(ActionSuggestionScan, AMakefileThatIsNoUtf8OrTooLargeIsSkipped) {
  TempHome home;
  ProjectTree tree(home);
  tree.write("Makefile", "test:\n\xff\n");
  EXPECT_TRUE(ownScan(tree).empty());
  tree.write("Makefile", "test:\n" + std::string(4 << 20, '#'));
  EXPECT_TRUE(ownScan(tree).empty());
  tree.write("Makefile", "test:\n" + std::string((4 << 20) - 6, '#'));
  EXPECT_EQ(commandsOf(ownScan(tree)), Strings{"make test"});
}

TEST(ActionSuggestionScan, FifosDevicesAndFoldersUnderManifestNamesAreSkippedUnread) {
  TempHome home;
  ProjectTree tree(home);
  ASSERT_EQ(::mkfifo(tree.path("package.json").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(tree.path("Makefile").c_str(), 0600), 0);
  tree.folder("scripts");
  ASSERT_EQ(::mkfifo(tree.path("scripts/pipe.sh").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", tree.root() / "scripts" / "zero.sh");
  tree.folder("scripts/dir.sh");
  tree.write("scripts/real.sh", "echo hi\n");
  // Returns at once: nothing opens the FIFOs for writing.
  EXPECT_EQ(commandsOf(ownScan(tree)), Strings{"bash scripts/real.sh"});
  fs::remove(tree.root() / "package.json");
  fs::create_symlink("/dev/zero", tree.root() / "package.json");
  EXPECT_EQ(commandsOf(ownScan(tree)), Strings{"bash scripts/real.sh"});
}

TEST(ActionSuggestionScan, ScriptsFolderNamesAndTheirQuoting) {
  TempHome home;
  ProjectTree tree(home);
  for (const char* name : {"-.sh", "deploy_prod-now.sh", "my script-x.sh", "push-images.sh", "update.sh", "x.txt",
                           ".hidden.sh", "x;touch pwned;.sh", "it's.sh"})
    tree.write(std::string("scripts/") + name, "");
  auto found = ownScan(tree);
  EXPECT_EQ(namesOf(found),
            (Strings{".hidden", "Deploy prod now", "It's", "My Script x", "Push images", "Update", "X;touch Pwned;"}));
  EXPECT_EQ(commandsOf(found),
            (Strings{"bash scripts/.hidden.sh", "bash scripts/deploy_prod-now.sh", R"(bash 'scripts/it'\''s.sh')",
                     "bash 'scripts/my script-x.sh'", "bash scripts/push-images.sh", "bash scripts/update.sh",
                     "bash 'scripts/x;touch pwned;.sh'"}));
  // Plain names keep the id of their plain command.
  EXPECT_EQ(found[1].id, ActionSuggestions::idOf(tree.path(), "bash scripts/deploy_prod-now.sh"));
  EXPECT_TRUE(found[1].confirm);   // deploy, prod
  EXPECT_TRUE(found[4].confirm);   // push
  EXPECT_FALSE(found[5].confirm);  // update is no confirmation word
  EXPECT_EQ(ActionSuggestions::rank(found[4]), 4);
  EXPECT_EQ(ActionSuggestions::rank(found[5]), 2);
}

TEST(ActionSuggestionScan, TenScriptsGiveTheFirstEightByName) {
  TempHome home;
  ProjectTree tree(home);
  for (int i = 0; i < 10; ++i) tree.write("scripts/s" + std::to_string(i) + ".sh", "");
  auto found = ownScan(tree);
  ASSERT_EQ(found.size(), 8u);
  EXPECT_EQ(found.back().command, "bash scripts/s7.sh");
}

TEST(ActionSuggestionScan, TheWalkGoesOneLevelIntoSubfoldersWithAManifest) {
  TempHome home;
  ProjectTree tree(home);
  tree.write("package.json", R"({"scripts":{"build":"x"}})");
  tree.write("web/package.json", R"({"scripts":{"build":"x"}})");
  tree.write("web/deeper/package.json", R"({"scripts":{"test":"x"}})");
  for (const char* skipped : {"node_modules", "Pods", "build", "dist", "DerivedData", "vendor", ".hidden"})
    tree.write(std::string(skipped) + "/go.mod", "");
  tree.write("onlymake/Makefile", "test:\n");
  tree.write("elsewhere/Cargo.toml", "");
  fs::create_symlink(tree.root() / "elsewhere", tree.root() / "link");
  auto found = ActionSuggestions::scan(tree.path(), "shop");
  EXPECT_EQ(namesOf(found), (Strings{"Build", "Run tests (elsewhere)", "Build (elsewhere)", "Build (web)"}));
  EXPECT_EQ(found[3].directory, tree.path("web"));
  EXPECT_EQ(found[3].project, "shop");
  EXPECT_NE(found[3].id, found[0].id);
  EXPECT_EQ(found[3].command, found[0].command);
}

TEST(ActionSuggestionScan, OnlyTheFirstFortyEntriesByNameAreLookedAt) {
  TempHome home;
  ProjectTree tree(home);
  for (int i = 0; i < 39; ++i) tree.write("f" + std::to_string(100 + i), "");
  tree.write("g40/go.mod", "");
  tree.write("g41/go.mod", "");
  tree.write(".a/go.mod", "");  // hidden: not counted
  auto found = ActionSuggestions::scan(tree.path(), "shop");
  EXPECT_EQ(namesOf(found), (Strings{"Run tests (g40)", "Build (g40)"}));
}

TEST(ActionSuggestionRank, Classes) {
  EXPECT_EQ(ActionSuggestions::rank(suggestionOf("Run tests", "go test ./...")), 0);
  EXPECT_EQ(ActionSuggestions::rank(suggestionOf("Build", "go build ./...")), 1);
  EXPECT_EQ(ActionSuggestions::rank(suggestionOf("Deploy", "npm run deploy")), 2);
  EXPECT_EQ(ActionSuggestions::rank(suggestionOf("Start dev server", "pnpm dev")), 3);
  EXPECT_EQ(ActionSuggestions::rank(suggestionOf("Lint", "npm run lint")), 4);
  EXPECT_EQ(ActionSuggestions::rank(suggestionOf("Lint (devtools)", "npm run lint")), 3);
  EXPECT_EQ(ActionSuggestions::rank(suggestionOf("Test", "bash scripts/test.sh")), 4);
  EXPECT_EQ(ActionSuggestions::rank(suggestionOf("x", "make test")), 0);
  EXPECT_EQ(ActionSuggestions::rank(suggestionOf("x", "run test now")), 0);
  EXPECT_EQ(ActionSuggestions::rank(suggestionOf("x", "make TEST")), 4);
  EXPECT_EQ(ActionSuggestions::rank(suggestionOf("Type Check", "x")), 1);
}

TEST(ActionSuggestionFind, LeadersOfEachClassThenTheRestAndThePerProjectCut) {
  TempHome home;
  ProjectTree tree(home);
  tree.write("package.json", R"({"scripts":{"test":"","build":"","deploy":""}})");
  tree.write("Makefile", "test:\nbuild:\n");
  std::vector<ActionSuggestions::Folder> folders{{tree.path(), "shop"}};
  const std::string h = home.path().string();
  EXPECT_EQ(commandsOf(ActionSuggestions::find(folders, {}, 20, h)),
            (Strings{"npm run test", "npm run build", "npm run deploy", "make test", "make build"}));
  EXPECT_EQ(commandsOf(ActionSuggestions::find(folders, {}, 3, h)),
            (Strings{"npm run test", "npm run build", "npm run deploy"}));
  EXPECT_TRUE(ActionSuggestions::find(folders, {}, 0, h).empty());
  // Lint (class 4) and dev (3) come after one of each lower class, before the other tests and builds.
  tree.write("package.json", R"({"scripts":{"lint":"","dev":"","test":"","build":"","deploy":""}})");
  EXPECT_EQ(commandsOf(ActionSuggestions::find(folders, {}, 20, h)),
            (Strings{"npm run test", "npm run build", "npm run deploy", "npm run dev", "npm run lint", "make test",
                     "make build"}));
}

TEST(ActionSuggestionFind, TheHomeFolderIsLeftOutAndAtMostEightFoldersAreScanned) {
  TempHome home;
  std::vector<ActionSuggestions::Folder> folders;
  const std::string h = home.path().string();
  home.writeFile("go.mod", "");
  folders.push_back({h, "Home"});
  folders.push_back({h + "/", "Home"});
  for (int i = 0; i < 10; ++i) {
    ProjectTree tree(home, "p" + std::to_string(i));
    tree.write("go.mod", "");
    folders.push_back({tree.path(), "p" + std::to_string(i)});
  }
  auto found = ActionSuggestions::find(folders, {}, 20, h);
  ASSERT_EQ(found.size(), 16u);
  EXPECT_EQ(found.front().project, "p0");
  EXPECT_EQ(found.back().project, "p7");
}

TEST(ActionSuggestionFind, SavedIdsAndSavedShellCommandsAreLeftOut) {
  TempHome home;
  ProjectTree tree(home);
  tree.write("package.json", R"({"scripts":{"test":"","build":"","lint":""}})");
  std::vector<ActionSuggestions::Folder> folders{{tree.path(), "shop"}};
  const std::string h = home.path().string();
  auto all = ActionSuggestions::find(folders, {}, 20, h);
  ASSERT_EQ(all.size(), 3u);
  std::vector<SavedAction> saved{all[1].action()};
  SavedAction byHand;
  byHand.id = "mine";
  byHand.directory = tree.path();
  byHand.executable = "/usr/bin/env";
  byHand.arguments = {"-lc", "npm run test"};
  saved.push_back(byHand);
  EXPECT_EQ(commandsOf(ActionSuggestions::find(folders, saved, 20, h)), Strings{"npm run lint"});
}

TEST(ActionSuggestionFind, TheActionOfASuggestion) {
  ActionSuggestion s{"s-0123456789abcdef", "Deploy (web)", "shop", "/srv/shop/web", "npm run deploy", true};
  SavedAction a = s.action();
  EXPECT_EQ(a.id, s.id);
  EXPECT_EQ(a.name, "Deploy (web)");
  EXPECT_EQ(a.project, "shop");
  EXPECT_EQ(a.directory, "/srv/shop/web");
  EXPECT_EQ(a.executable, ActionSuggestions::shell());
  EXPECT_EQ(a.arguments, (Strings{"-lc", "npm run deploy"}));
  EXPECT_EQ(a.confirm, true);
  EXPECT_FALSE(a.environment);
  EXPECT_FALSE(a.schedule);
  s.confirm = false;
  EXPECT_FALSE(s.action().confirm);
  // zsh where it is installed, bash where it is not.
  EXPECT_EQ(ActionSuggestions::shell("/nonexistent/zsh"), "/bin/bash");
  EXPECT_EQ(ActionSuggestions::shell("/bin/sh"), "/bin/sh");
  EXPECT_EQ(json::encode(s),
            R"({"command":"npm run deploy","confirm":false,"directory":"\/srv\/shop\/web","id":"s-0123456789abcdef",)"
            R"j("name":"Deploy (web)","project":"shop"})j");
}

// An Actions object on a pool of its own, for the saving and removing.
struct SuggestionActions {
  explicit SuggestionActions(const fs::path& home)
      : actions(std::make_shared<Actions>(pool.get_executor(), blocking.executor(), home, nullptr,
                                          std::make_shared<ManualClock>())) {}
  ~SuggestionActions() {
    actions.reset();
    pool.stop();
    pool.join();
  }
  template <class T>
  T call(asio::awaitable<T> task) {
    return start(pool.get_executor(), std::move(task)).get();
  }
  asio::thread_pool pool{2};
  BlockingPool blocking{2};
  std::shared_ptr<Actions> actions;
};

TEST(ActionSuggestionSaving, AddedOnceRemovedByIdAndAnUnknownIdLeavesTheFile) {
  TempHome home;
  Actions::writeDefinitions(
      home.path(), R"([{"id":"a","name":"A","project":"","directory":"/","executable":"/bin/true","arguments":[]}])");
  SuggestionActions r(home.path());
  ActionSuggestion s{ActionSuggestions::idOf("/srv", "make test"), "make test", "srv", "/srv", "make test", false};
  r.call(r.actions->add(s));
  const std::string once = home.readFile(".tarnwick/actions.json");
  r.call(r.actions->add(s));
  EXPECT_EQ(home.readFile(".tarnwick/actions.json"), once);
  auto list = Actions::readDefinitions(home.path());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1], s.action());

  try {
    r.call(r.actions->remove("nope"));
    ADD_FAILURE() << "removed an unknown id";
  } catch (const ServiceError& e) {
    EXPECT_EQ(e.kind(), ServiceError::Kind::notFound);
  }
  EXPECT_EQ(home.readFile(".tarnwick/actions.json"), once);
  r.call(r.actions->remove("a"));
  list = Actions::readDefinitions(home.path());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, s.id);
}

}  // namespace
}  // namespace tarnwick::test
