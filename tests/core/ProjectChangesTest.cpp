// A project's uncommitted changes, its commit and its pull request, against real repositories in a
// temporary home, with a bare repository as origin and the fake gh.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>

#include "base/Errors.hpp"
#include "base/Json.hpp"
#include "base/Text.hpp"
#include "core/ProjectGit.hpp"
#include "support/FakeAgent.hpp"
#include "support/ScopedEnv.hpp"
#include "support/TempHome.hpp"

namespace tarnwick::test {
namespace {

namespace fs = std::filesystem;

void changesWrite(const fs::path& file, const std::string& bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  out << bytes;
}

// Runs git in `folder` and fails the test when it fails.
std::string changesGit(const fs::path& folder, const std::vector<std::string>& arguments) {
  auto ran = ProjectGit::git(arguments, folder.string());
  EXPECT_EQ(ran.status, 0) << text::join(arguments, " ") << ": " << ran.output;
  return ran.output;
}

// A repository at home/name with one commit, and git's identity in the home.
fs::path changesRepository(const TempHome& home, const std::string& name = "repo") {
  home.writeFile(".gitconfig", "[user]\n\tname = Someone\n\temail = someone@example.com\n");
  fs::path repo = home.path() / name;
  fs::create_directories(repo);
  changesGit(repo, {"init", "-q", "-b", "main"});
  changesWrite(repo / "README.md", "hello\n");
  changesGit(repo, {"add", "-A"});
  changesGit(repo, {"commit", "-q", "-m", "first"});
  return repo;
}

const ProjectChanges::File* changedFile(const ProjectChanges& changes, const std::string& path) {
  for (const auto& file : changes.files)
    if (file.path == path) return &file;
  return nullptr;
}

std::string changesFailure(const std::function<void()>& call) {
  try {
    call();
  } catch (const IntegrationError& e) {
    return e.what();
  }
  return "";
}

TEST(ProjectChanges, OutsideARepositoryFailsAtOnce) {
  TempHome home;
  fs::create_directories(home.path() / "plain");
  EXPECT_EQ(changesFailure([&] { ProjectGit::changes((home.path() / "plain").string()); }),
            "This folder isn't a git repository.");
}

TEST(ProjectChanges, UntrackedModifiedStagedAndBinaryFiles) {
  TempHome home;
  fs::path repo = changesRepository(home);
  changesWrite(repo / "README.md", "hello\nworld\n");
  changesWrite(repo / "two.txt", "one\ntwo\n");
  changesWrite(repo / "blob.bin", std::string("\0\1\2", 3));
  changesGit(repo, {"add", "blob.bin"});
  changesGit(repo, {"commit", "-q", "-m", "blob"});
  changesWrite(repo / "blob.bin", std::string("\0\1\3\4", 4));
  changesWrite(repo / "staged.txt", "a\nb\nc\n");
  changesGit(repo, {"add", "staged.txt"});
  std::string picture = "\x89PNG\r\n\x1a\n";
  picture += std::string(64, '\0');
  changesWrite(repo / "picture.png", picture);

  auto changes = ProjectGit::changes(repo.string());
  EXPECT_EQ(changes.path, repo.string());
  EXPECT_EQ(changes.branch, "main");
  EXPECT_FALSE(changes.truncated);
  EXPECT_FALSE(changes.canOpenPR);  // no origin

  auto two = changedFile(changes, "two.txt");
  ASSERT_NE(two, nullptr);
  EXPECT_EQ(two->status, "new");
  EXPECT_EQ(two->added, 2);
  EXPECT_EQ(two->removed, 0);
  EXPECT_TRUE(
      changes.diff.ends_with("diff --git a/two.txt b/two.txt\nnew file\n--- /dev/null\n+++ b/two.txt\n"
                             "@@ -0,0 +1,2 @@\n+one\n+two\n"))
      << changes.diff;

  auto readme = changedFile(changes, "README.md");
  ASSERT_NE(readme, nullptr);
  EXPECT_EQ(readme->status, "modified");
  EXPECT_EQ(readme->added, 1);
  EXPECT_EQ(readme->removed, 0);

  auto staged = changedFile(changes, "staged.txt");
  ASSERT_NE(staged, nullptr);
  EXPECT_EQ(staged->status, "added");
  EXPECT_EQ(staged->added, 3);
  // git's own diff shows a staged file; no block is added for it.
  EXPECT_EQ(changes.diff.find("new file\n--- /dev/null\n+++ b/staged.txt"), std::string::npos);

  auto image = changedFile(changes, "picture.png");
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->status, "new");
  EXPECT_FALSE(image->added);
  EXPECT_EQ(changes.diff.find("b/picture.png"), std::string::npos);

  auto blob = changedFile(changes, "blob.bin");
  ASSERT_NE(blob, nullptr);
  EXPECT_EQ(blob->status, "modified");
  EXPECT_FALSE(blob->added);
  EXPECT_FALSE(blob->removed);

  // The encoded record leaves absent counts out.
  auto encoded = json::encode(changes);
  EXPECT_NE(encoded.find("\"canOpenPR\":false"), std::string::npos);
}

TEST(ProjectChanges, UntrackedFilesUpTo99999BytesGetABlock) {
  TempHome home;
  fs::path repo = changesRepository(home);
  std::string line(99, 'x');
  line += '\n';
  std::string just(99999, 'y');
  just.back() = '\n';
  changesWrite(repo / "just.txt", just);
  std::string over(100000, 'z');
  over.back() = '\n';
  changesWrite(repo / "over.txt", over);
  auto changes = ProjectGit::changes(repo.string());
  auto fits = changedFile(changes, "just.txt");
  ASSERT_NE(fits, nullptr);
  EXPECT_EQ(fits->added, 1);
  EXPECT_NE(changes.diff.find("+++ b/just.txt"), std::string::npos);
  auto big = changedFile(changes, "over.txt");
  ASSERT_NE(big, nullptr);
  EXPECT_FALSE(big->added);
  EXPECT_FALSE(big->removed);
  EXPECT_EQ(changes.diff.find("+++ b/over.txt"), std::string::npos);
}

TEST(ProjectChanges, APackageBelowTheTopReadsItsUntrackedFilesFromTheTop) {
  TempHome home;
  fs::path repo = changesRepository(home);
  // A tracked file of the same name where the folder asked about would wrongly look.
  changesWrite(repo / "packages" / "app" / "packages" / "app" / "new.txt", "decoy\n");
  changesGit(repo, {"add", "-A"});
  changesGit(repo, {"commit", "-q", "-m", "decoy"});
  changesWrite(repo / "packages" / "app" / "new.txt", "inside\n");
  auto changes = ProjectGit::changes((repo / "packages" / "app").string());
  EXPECT_EQ(changes.path, (repo / "packages" / "app").string());
  auto file = changedFile(changes, "packages/app/new.txt");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->added, 1);
  EXPECT_NE(changes.diff.find("+inside\n"), std::string::npos) << changes.diff;
  EXPECT_EQ(changes.diff.find("+decoy"), std::string::npos);
}

TEST(ProjectChanges, AnUntrackedLinkIsNeverFollowed) {
  TempHome home;
  fs::path repo = changesRepository(home);
  changesWrite(home.path() / "secret.txt", "do not send\n");
  fs::create_symlink(home.path() / "secret.txt", repo / "link.txt");
  auto changes = ProjectGit::changes(repo.string());
  auto link = changedFile(changes, "link.txt");
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(link->status, "new");
  EXPECT_FALSE(link->added);
  EXPECT_EQ(changes.diff.find("do not send"), std::string::npos);
}

TEST(ProjectChanges, TheRepositorysDiffSettingsDoNotChangeWhatIsRead) {
  TempHome home;
  fs::path repo = changesRepository(home);
  changesWrite(repo / "sub" / "a.txt", "one\n");
  changesGit(repo, {"add", "-A"});
  changesGit(repo, {"commit", "-q", "-m", "sub"});
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{{"diff.external", "/bin/echo"},
                                                                                   {"diff.noprefix", "true"},
                                                                                   {"diff.mnemonicPrefix", "true"},
                                                                                   {"diff.relative", "true"}})
    changesGit(repo, {"config", key, value});
  changesWrite(repo / "README.md", "hello\nworld\n");
  changesWrite(repo / "sub" / "a.txt", "one\ntwo\n");
  auto changes = ProjectGit::changes((repo / "sub").string());
  ASSERT_EQ(changes.files.size(), 2u) << json::encode(changes);
  for (const char* path : {"README.md", "sub/a.txt"}) {
    auto file = changedFile(changes, path);
    ASSERT_NE(file, nullptr) << path;
    EXPECT_EQ(file->status, "modified");
    EXPECT_EQ(file->added, 1);
    EXPECT_EQ(file->removed, 0);
  }
  EXPECT_NE(changes.diff.find("diff --git a/README.md b/README.md\n"), std::string::npos) << changes.diff;
  EXPECT_NE(changes.diff.find("--- a/sub/a.txt\n+++ b/sub/a.txt\n@@ -1 +1,2 @@\n one\n+two\n"), std::string::npos)
      << changes.diff;
}

TEST(ProjectChanges, ItsStatusNeverWritesTheIndexNorMindsItsLock) {
  TempHome home;
  fs::path repo = changesRepository(home);
  // The same content, another time: a status that refreshed the index would write it anew.
  fs::last_write_time(repo / "README.md", fs::last_write_time(repo / "README.md") - std::chrono::hours(1));
  changesWrite(repo / "new.txt", "new\n");
  auto index = home.readFile("repo/.git/index");
  EXPECT_EQ(changesGit(repo, {"status", "--porcelain=v1", "--untracked-files=all"}), "?? new.txt\n");
  EXPECT_EQ(home.readFile("repo/.git/index"), index);
  // An agent's git holding the lock: reading still works and leaves the lock alone.
  changesWrite(repo / ".git" / "index.lock", "held");
  auto changes = ProjectGit::changes(repo.string());
  EXPECT_NE(changedFile(changes, "new.txt"), nullptr);
  EXPECT_EQ(home.readFile("repo/.git/index.lock"), "held");
}

TEST(ProjectChanges, RenamesInsideAFolderAndQuotedNamesJoinTheirCounts) {
  TempHome home;
  fs::path repo = changesRepository(home);
  changesWrite(repo / "src" / "d" / "f.txt", "x\ny\n");
  changesWrite(repo / "caf\xc3\xa9.txt", "a\n");
  changesWrite(repo / "a\"b\tc.txt", "q\n");
  changesGit(repo, {"add", "-A"});
  changesGit(repo, {"commit", "-q", "-m", "more"});
  changesGit(repo, {"mv", "src/d/f.txt", "src/d/g.txt"});
  changesWrite(repo / "src" / "d" / "g.txt", "x\ny\nz\n");
  changesGit(repo, {"add", "-A"});
  changesWrite(repo / "caf\xc3\xa9.txt", "a\nb\n");
  changesWrite(repo / "a\"b\tc.txt", "q\nr\n");
  changesWrite(repo / "th\xc3\xa9 new.txt", "new\n");

  auto changes = ProjectGit::changes(repo.string());
  auto renamed = changedFile(changes, "src/d/g.txt");
  ASSERT_NE(renamed, nullptr);
  EXPECT_EQ(renamed->status, "renamed");
  EXPECT_EQ(renamed->added, 1);
  EXPECT_EQ(renamed->removed, 0);
  EXPECT_EQ(changedFile(changes, "d/g.txt"), nullptr);
  EXPECT_EQ(changedFile(changes, "g.txt}/"), nullptr);

  auto accented = changedFile(changes, "caf\xc3\xa9.txt");
  ASSERT_NE(accented, nullptr);
  EXPECT_EQ(accented->status, "modified");
  EXPECT_EQ(accented->added, 1);
  auto quoted = changedFile(changes, "a\"b\tc.txt");
  ASSERT_NE(quoted, nullptr);
  EXPECT_EQ(quoted->added, 1);
  auto fresh = changedFile(changes, "th\xc3\xa9 new.txt");
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->status, "new");
  EXPECT_EQ(fresh->added, 1);
  EXPECT_NE(changes.diff.find("+++ b/th\xc3\xa9 new.txt\n"), std::string::npos);
  EXPECT_EQ(changes.files.size(), 4u);
}

TEST(ProjectChanges, GitTextReadsQuotedNamesAndFolderRenames) {
  EXPECT_EQ(gitText::unquote("\"caf\\303\\251.txt\""), "caf\xc3\xa9.txt");
  EXPECT_EQ(gitText::unquote("\"a\\\"b\\tc\\n\\\\.txt\""), "a\"b\tc\n\\.txt");
  EXPECT_EQ(gitText::unquote("plain name.txt"), "plain name.txt");
  EXPECT_EQ(gitText::numstatPath("src/{d => e}/g.txt"), "src/e/g.txt");
  EXPECT_EQ(gitText::numstatPath("{old => new}/f"), "new/f");
  EXPECT_EQ(gitText::numstatPath("a/{b => }/c"), "a/c");
  EXPECT_EQ(gitText::numstatPath("old.txt => new.txt"), "new.txt");
  EXPECT_EQ(gitText::numstatPath("\"\\303\\251/a.txt\" => \"\\303\\251/\\303\\274.txt\""), "\xc3\xa9/\xc3\xbc.txt");
  EXPECT_EQ(gitText::numstatPath("\"a\\\"b\\tc.txt\" => x y.txt"), "x y.txt");
  auto renamed = gitText::statusLine("R  \"a\\\"b\" -> \"x y.txt\"");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->path, "x y.txt");
  EXPECT_EQ(renamed->status, "renamed");
  EXPECT_FALSE(gitText::statusLine("?? "));
  EXPECT_EQ(gitText::statusLine("?? x")->status, "new");
  EXPECT_EQ(gitText::statusLine(" D x")->status, "deleted");
  EXPECT_EQ(gitText::statusLine("AM x")->status, "added");
}

TEST(ProjectChanges, NoCommitYetPutsGitsComplaintFirst) {
  TempHome home;
  fs::path repo = home.path() / "empty";
  fs::create_directories(repo);
  changesGit(repo, {"init", "-q", "-b", "main"});
  changesWrite(repo / "a.txt", "one\n");
  auto changes = ProjectGit::changes(repo.string());
  ASSERT_EQ(changes.files.size(), 1u);
  EXPECT_EQ(changes.files[0].status, "new");
  EXPECT_EQ(changes.files[0].added, 1);
  EXPECT_TRUE(changes.diff.starts_with("fatal:")) << changes.diff;
  EXPECT_NE(changes.diff.find("+++ b/a.txt"), std::string::npos);
}

TEST(ProjectChanges, ALongDiffIsCutTo200000CharactersAndUntrackedFilesGetNoBlock) {
  TempHome home;
  fs::path repo = changesRepository(home);
  std::string big;
  for (int i = 0; big.size() < 260000; ++i) big += "line \xc3\xa9 " + std::to_string(i) + "\n";
  changesWrite(repo / "big.txt", "x\n");
  changesGit(repo, {"add", "-A"});
  changesGit(repo, {"commit", "-q", "-m", "big"});
  changesWrite(repo / "big.txt", big);
  changesWrite(repo / "later.txt", "later\n");
  auto changes = ProjectGit::changes(repo.string());
  EXPECT_TRUE(changes.truncated);
  EXPECT_EQ(text::graphemeCount(changes.diff), ProjectChanges::kDiffCharacters);
  auto later = changedFile(changes, "later.txt");
  ASSERT_NE(later, nullptr);
  EXPECT_FALSE(later->added);
}

TEST(ProjectChanges, AtMost5000FilesAreListed) {
  TempHome home;
  fs::path repo = changesRepository(home);
  for (int i = 0; i < 6000; ++i) changesWrite(repo / "node_modules" / ("f" + std::to_string(i) + ".js"), "x\n");
  auto changes = ProjectGit::changes(repo.string());
  EXPECT_EQ(changes.files.size(), ProjectChanges::kFiles);
  EXPECT_TRUE(changes.truncated);
  for (const auto& file : changes.files) EXPECT_TRUE(file.path.starts_with("node_modules/f")) << file.path;
}

TEST(ProjectChanges, CommitTrimsTheMessageAndRefusesWhatItMust) {
  TempHome home;
  fs::path repo = changesRepository(home);
  EXPECT_EQ(changesFailure([&] { ProjectGit::commit(repo.string(), " \n\t "); }),
            "Write a short commit message first.");
  EXPECT_EQ(changesFailure([&] { ProjectGit::commit(repo.string(), "clean"); }), "There's nothing to commit.");
  changesWrite(repo / "a.txt", "one\n");
  std::string hash = ProjectGit::commit(repo.string(), "  --amend is a message, not an option \n");
  EXPECT_FALSE(hash.empty());
  EXPECT_EQ(text::trimWhitespaceAndNewlines(changesGit(repo, {"rev-parse", "--short", "HEAD"})), hash);
  EXPECT_EQ(changesGit(repo, {"log", "-1", "--format=%s"}), "--amend is a message, not an option\n");
  EXPECT_EQ(changesGit(repo, {"rev-list", "--count", "HEAD"}), "2\n");
  EXPECT_EQ(changesFailure([&] { ProjectGit::commit((home.path() / "nowhere").string(), "m"); }),
            "git couldn't stage the changes.");
  // A hook that refuses: git's own words come back, cut to 300 characters.
  changesWrite(repo / ".git" / "hooks" / "pre-commit", "#!/bin/sh\nprintf 'refused %0400d\\n' 0\nexit 1\n");
  fs::permissions(repo / ".git" / "hooks" / "pre-commit", fs::perms::owner_all);
  changesWrite(repo / "b.txt", "two\n");
  std::string refused = changesFailure([&] { ProjectGit::commit(repo.string(), "m"); });
  EXPECT_TRUE(refused.starts_with("git couldn't commit: refused 000")) << refused;
  EXPECT_EQ(text::graphemeCount(refused), std::string("git couldn't commit: ").size() + 300);
}

// A repository with a bare origin, on a branch of its own, and the fake gh where openPR looks.
struct ChangesPullRequestRepo {
  explicit ChangesPullRequestRepo(const TempHome& home)
      : env("TARNWICK_GH_PATHS", (FakeAgent::bin(home.path()) / "gh").string()) {
    repo = changesRepository(home);
    origin = home.path() / "origin.git";
    changesGit(home.path(), {"init", "-q", "--bare", origin.string()});
    changesGit(repo, {"remote", "add", "origin", origin.string()});
    changesGit(repo, {"checkout", "-q", "-b", "feature/caf\xc3\xa9"});
    changesWrite(repo / "a.txt", "one\n");
    changesGit(repo, {"add", "-A"});
    changesGit(repo, {"commit", "-q", "-m", "a"});
  }
  ScopedEnv env;
  fs::path repo;
  fs::path origin;
};

std::vector<json::Value> changesGhRuns(const TempHome& home) {
  std::vector<json::Value> out;
  for (auto& run : FakeAgent::log(home.path()))
    if (run["program"] == "gh") out.push_back(run["args"]);
  return out;
}

TEST(ProjectChanges, OpenPRPushesAndMakesThePullRequestOnce) {
  TempHome home;
  ChangesPullRequestRepo at(home);
  EXPECT_EQ(changesFailure([&] { ProjectGit::openPR(at.repo.string()); }),
            "Install GitHub's gh tool on your Mac to open pull requests.");
  EXPECT_TRUE(changesGhRuns(home).empty());
  FakeAgent::install(home.path(), FakeAgent::kGitHub);
  EXPECT_TRUE(ProjectGit::changes(at.repo.string()).canOpenPR);

  std::string url = ProjectGit::openPR(at.repo.string());
  EXPECT_EQ(url, "https://github.com/someone/project/pull/1");
  // The branch, spaces and all, reached the bare origin.
  EXPECT_EQ(changesGit(at.origin, {"branch", "--list", "feature/caf\xc3\xa9"}).empty(), false);
  auto runs = changesGhRuns(home);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0], json::Value({"pr", "view", "--json", "url,state", "--jq", "select(.state == \"OPEN\") | .url"}));
  EXPECT_EQ(runs[1], json::Value({"pr", "create", "--fill"}));

  // Open already: its address, nothing made.
  EXPECT_EQ(ProjectGit::openPR(at.repo.string()), url);
  EXPECT_EQ(changesGhRuns(home).size(), 3u);

  // Merged: a new one is made instead of reporting the old one.
  home.writeFile(".fake-agent/gh-pr.json", R"({"url":"https://github.com/someone/project/pull/1","state":"MERGED"})");
  EXPECT_EQ(ProjectGit::openPR(at.repo.string()), "https://github.com/someone/project/pull/2");
}

TEST(ProjectChanges, OpenPRTakesTheLastAddressAndReportsGhsText) {
  TempHome home;
  ChangesPullRequestRepo at(home);
  FakeAgent::install(home.path(), FakeAgent::kGitHub);
  std::vector<std::string> create{"pr", "create", "--fill"};
  FakeAgent::answer(home.path(), "gh", create,
                    "see https://github.com/someone/project/issues/9\nhttps://github.com/someone/project/pull/7\n");
  EXPECT_EQ(ProjectGit::openPR(at.repo.string()), "https://github.com/someone/project/pull/7");
  FakeAgent::answer(home.path(), "gh", create, "", 1, 0, "pull request create failed: GraphQL: no commits\n");
  EXPECT_EQ(changesFailure([&] { ProjectGit::openPR(at.repo.string()); }),
            "gh couldn't open the pull request: pull request create failed: GraphQL: no commits\n");
  FakeAgent::answer(home.path(), "gh", create, "created, but no address\n");
  EXPECT_EQ(changesFailure([&] { ProjectGit::openPR(at.repo.string()); }),
            "gh couldn't open the pull request: created, but no address\n");
}

TEST(ProjectChanges, OpenPRWithoutOriginFailsToPush) {
  TempHome home;
  ChangesPullRequestRepo at(home);
  FakeAgent::install(home.path(), FakeAgent::kGitHub);
  changesGit(at.repo, {"remote", "remove", "origin"});
  EXPECT_FALSE(ProjectGit::changes(at.repo.string()).canOpenPR);
  EXPECT_TRUE(changesFailure([&] { ProjectGit::openPR(at.repo.string()); }).starts_with("git couldn't push: "));
  EXPECT_TRUE(changesGhRuns(home).empty());
}

TEST(ProjectChanges, AHungGhIsKilledWithEverythingItStartedAtTheLimit) {
  TempHome home;
  ChangesPullRequestRepo at(home);
  FakeAgent::install(home.path(), FakeAgent::kGitHub);
  ScopedEnv slow("FAKE_GH_SLEEP", "600");
  auto started = std::chrono::steady_clock::now();
  std::string failure = changesFailure([&] { ProjectGit::openPR(at.repo.string(), 2); });
  EXPECT_TRUE(failure.starts_with("gh couldn't open the pull request: ")) << failure;
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
  // Both gh runs began and neither is left.
  auto runs = FakeAgent::log(home.path());
  for (auto& run : runs) {
    int pid = run.value("pid", 0);
    EXPECT_NE(::kill(pid, 0), 0) << pid;
  }
}

}  // namespace
}  // namespace tarnwick::test
