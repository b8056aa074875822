// Merging a finished run's result into the developer's project, with real git in a temporary HOME:
// the merge commit, the refusals, a checkout with changes, and a conflict backed out.
#include <gtest/gtest.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <filesystem>
#include <string>
#include <vector>

#include "base/Json.hpp"
#include "core/ProjectGit.hpp"
#include "core/ServiceError.hpp"
#include "core/Store.hpp"
#include "support/Await.hpp"
#include "support/TempHome.hpp"
#include "teams/Vesk.hpp"

namespace tarnwick::test {
namespace {

namespace fs = std::filesystem;

const std::string kMergeRun = "cafe4200-0000-4000-8000-000000000002";
const std::string kMergeBranch = "vesk/cafe42";

std::string mergeGit(const fs::path& in, std::vector<std::string> args) {
  EXPECT_TRUE(fs::exists("/usr/bin/git")) << "git is needed";
  auto r = ProjectGit::git(args, in.string());
  EXPECT_EQ(r.status, 0) << r.output;
  return r.output;
}

class VeskMergeTest : public ::testing::Test {
 protected:
  VeskMergeTest() {
    home.writeFile(".gitconfig", "[user]\n\tname = T\n\temail = t@example.com\n");
    fs::create_directories(repo);
    mergeGit(repo, {"init", "-q", "-b", "main"});
    home.writeFile("code/shop/README", "shop\n");
    mergeGit(repo, {"add", "README"});
    mergeGit(repo, {"commit", "-q", "-m", "start"});
  }
  // The run's result branch with one commit writing `file`; the checkout stays on main.
  void resultBranch(const std::string& file, const std::string& bytes) {
    mergeGit(repo, {"checkout", "-q", "-b", kMergeBranch});
    home.writeFile("code/shop/" + file, bytes);
    mergeGit(repo, {"add", file});
    mergeGit(repo, {"commit", "-q", "-m", "the team's work"});
    mergeGit(repo, {"checkout", "-q", "main"});
  }
  VeskRun finished(const std::string& goal = "tidy the shop") {
    VeskRun run;
    run.id = kMergeRun;
    run.goal = goal;
    run.project = "~/code/shop";
    run.head = Agent::claude;
    run.status = "done";
    run.mergeBranch = kMergeBranch;
    run.createdAt = Date::fromSeconds(1'800'000'000);
    run.updatedAt = run.createdAt;
    return run;
  }
  void load(const VeskRun& run) {
    home.writeFile(".tarnwick/vesk.json", json::encode(Vesk::Runs{{kMergeRun, run}}));
    vesk = std::make_shared<Vesk>(io.get_executor(), io.get_executor(), store, nullptr, home.path(), clock,
                                  Vesk::Functions{}, [](const std::string&) {});
  }
  VeskRun merge() { return await(io, vesk->merge(kMergeRun)); }
  void refused() {
    const size_t before = vesk->runs().at(kMergeRun).messages.size();
    try {
      merge();
      ADD_FAILURE() << "merge was not refused";
    } catch (const ServiceError& e) {
      EXPECT_EQ(e.kind(), ServiceError::Kind::badRequest);
    }
    EXPECT_EQ(vesk->runs().at(kMergeRun).messages.size(), before);
  }
  std::string lastEvent(const VeskRun& run) {
    EXPECT_FALSE(run.messages.empty());
    if (run.messages.empty()) return "";
    EXPECT_EQ(run.messages.back().kind, "event");
    EXPECT_EQ(run.messages.back().from, "you");
    return run.messages.back().text;
  }
  // The checkout's own line of history (commits of equal time have no order across merged lines).
  std::string subjects() { return mergeGit(repo, {"log", "--first-parent", "--format=%s", "main"}); }
  std::string merged() { return mergeGit(repo, {"log", "-1", "--format=%s", "main^2"}); }

  TempHome home;
  fs::path repo = home.path() / "code" / "shop";
  asio::io_context io;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<Store> store = std::make_shared<Store>(io.get_executor(), home.path(), StoreOptions{clock});
  std::shared_ptr<Vesk> vesk;
};

TEST_F(VeskMergeTest, TheResultIsMergedWithoutFastForwardOnce) {
  resultBranch("feature.txt", "new\n");
  const std::string goal = std::string(40, 'g') + std::string(60, 'h');
  load(finished(goal));
  VeskRun run = merge();
  EXPECT_EQ(run.mergedInto, std::optional<std::string>("main"));
  EXPECT_EQ(lastEvent(run), "Merged vesk/cafe42 into main. Nothing was pushed.");
  EXPECT_EQ(subjects(), "Merge Vesk: " + std::string(40, 'g') + std::string(20, 'h') + "\nstart\n");
  EXPECT_EQ(merged(), "the team's work\n");
  const std::string parents = mergeGit(repo, {"rev-list", "--parents", "-n", "1", "HEAD"});
  EXPECT_EQ(std::count(parents.begin(), parents.end(), ' '), 2) << "a merge commit, never a fast-forward";
  EXPECT_EQ(vesk->runs().at(kMergeRun).mergedInto, std::optional<std::string>("main"));
  refused();  // merged twice
}

TEST_F(VeskMergeTest, RunsThatCannotBeMergedAreRefused) {
  resultBranch("feature.txt", "new\n");
  VeskRun run = finished();
  run.status = "merging";
  load(run);
  refused();
  run.status = "done";
  run.mergeBranch.reset();
  load(run);
  refused();
  run.mergeBranch = kMergeBranch;
  run.mergedInto = "main";
  load(run);
  refused();
  try {
    await(io, vesk->merge("cafe4200-0000-4000-8000-00000000000f"));
    ADD_FAILURE() << "an unknown run was merged";
  } catch (const ServiceError& e) {
    EXPECT_EQ(e.kind(), ServiceError::Kind::badRequest);
  }
  EXPECT_EQ(subjects(), "start\n");
}

TEST_F(VeskMergeTest, ACheckoutWithChangesIsLeftAsItWas) {
  resultBranch("feature.txt", "new\n");
  load(finished());
  home.writeFile("code/shop/README", "changed by hand\n");
  VeskRun run = merge();
  EXPECT_FALSE(run.mergedInto);
  EXPECT_EQ(lastEvent(run),
            "Couldn't merge: shop has uncommitted changes. Commit or put them aside on your Mac, then try again.");
  EXPECT_EQ(subjects(), "start\n");
  EXPECT_EQ(home.readFile("code/shop/README"), "changed by hand\n");

  // Files git does not track do not count; the developer tries again once the change is committed.
  mergeGit(repo, {"commit", "-q", "-am", "by hand"});
  home.writeFile("code/shop/notes.txt", "mine\n");
  run = merge();
  EXPECT_EQ(run.mergedInto, std::optional<std::string>("main"));
  EXPECT_EQ(subjects(), "Merge Vesk: tidy the shop\nby hand\nstart\n");
  EXPECT_EQ(merged(), "the team's work\n");
  EXPECT_EQ(home.readFile("code/shop/notes.txt"), "mine\n");
}

TEST_F(VeskMergeTest, AProjectOutsideGitReadsAsChanges) {
  fs::create_directories(home.path() / "code" / "loose");
  VeskRun run = finished();
  run.project = "~/code/loose";
  load(run);
  run = merge();
  EXPECT_FALSE(run.mergedInto);
  EXPECT_EQ(lastEvent(run),
            "Couldn't merge: loose has uncommitted changes. Commit or put them aside on your Mac, then try again.");
}

TEST_F(VeskMergeTest, AConflictIsBackedOutLeavingTheCheckoutUnchanged) {
  resultBranch("README", "the team's shop\n");
  home.writeFile("code/shop/README", "my shop\n");
  mergeGit(repo, {"commit", "-q", "-am", "mine"});
  home.writeFile("code/shop/notes.txt", "untracked\n");
  const std::string head = mergeGit(repo, {"rev-parse", "HEAD"});
  const std::string status = mergeGit(repo, {"status", "--porcelain"});
  const std::string index = mergeGit(repo, {"ls-files", "--stage"});
  load(finished());
  VeskRun run = merge();
  EXPECT_FALSE(run.mergedInto);
  EXPECT_EQ(lastEvent(run),
            "Couldn't merge into main: the changes conflict. Nothing was changed; merge vesk/cafe42 on your Mac, or "
            "ask the head to rebase it.");
  EXPECT_EQ(mergeGit(repo, {"rev-parse", "HEAD"}), head);
  EXPECT_EQ(mergeGit(repo, {"status", "--porcelain"}), status);
  EXPECT_EQ(mergeGit(repo, {"ls-files", "--stage"}), index);
  EXPECT_EQ(home.readFile("code/shop/README"), "my shop\n");
  EXPECT_FALSE(fs::exists(repo / ".git" / "MERGE_HEAD"));
  // Not merged: the developer may try again.
  run = merge();
  EXPECT_FALSE(run.mergedInto);
}

TEST_F(VeskMergeTest, ARefusingHookIsToldInGitsOwnWords) {
  resultBranch("feature.txt", "new\n");
  home.writeFile("code/shop/.git/hooks/pre-merge-commit", "#!/bin/sh\necho the hook says no >&2\nexit 1\n");
  fs::permissions(repo / ".git" / "hooks" / "pre-merge-commit", fs::perms::owner_all);
  const std::string head = mergeGit(repo, {"rev-parse", "HEAD"});
  load(finished());
  VeskRun run = merge();
  EXPECT_FALSE(run.mergedInto);
  const std::string said = lastEvent(run);
  EXPECT_TRUE(said.starts_with("Couldn't merge vesk/cafe42 into main: ")) << said;
  EXPECT_NE(said.find("the hook says no"), std::string::npos) << said;
  EXPECT_EQ(said.find("the changes conflict"), std::string::npos) << said;
  EXPECT_EQ(said.find("may need a look"), std::string::npos) << said;
  EXPECT_EQ(mergeGit(repo, {"rev-parse", "HEAD"}), head);
  EXPECT_FALSE(fs::exists(repo / ".git" / "MERGE_HEAD"));
  EXPECT_FALSE(fs::exists(repo / "feature.txt"));
}

TEST_F(VeskMergeTest, AMissingBranchIsToldInGitsOwnWords) {
  load(finished());
  VeskRun run = merge();
  EXPECT_FALSE(run.mergedInto);
  const std::string said = lastEvent(run);
  EXPECT_TRUE(said.starts_with("Couldn't merge vesk/cafe42 into main: ")) << said;
  EXPECT_NE(said.find("vesk/cafe42"), std::string::npos) << said;
  EXPECT_EQ(said.find("the changes conflict"), std::string::npos) << said;
  EXPECT_EQ(said.find("may need a look"), std::string::npos) << said;
}

TEST_F(VeskMergeTest, ADetachedCheckoutIsMergedIntoAsWhatGitCallsIt) {
  resultBranch("feature.txt", "new\n");
  mergeGit(repo, {"checkout", "-q", "--detach"});
  load(finished());
  VeskRun run = merge();
  EXPECT_EQ(run.mergedInto, std::optional<std::string>("HEAD"));
  EXPECT_EQ(lastEvent(run), "Merged vesk/cafe42 into HEAD. Nothing was pushed.");
  EXPECT_EQ(mergeGit(repo, {"log", "--format=%s", "-n", "1", "HEAD"}), "Merge Vesk: tidy the shop\n");
}

}  // namespace
}  // namespace tarnwick::test
