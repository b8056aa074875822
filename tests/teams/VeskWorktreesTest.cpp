// The members' folders on approval, with real git repositories in a temporary HOME: one task works in
// the project, several get a merge worktree and one worktree each on their own branches, a project
// outside git gets none, and a branch that is already there leaves its worktree out.
#include <gtest/gtest.h>

#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/Json.hpp"
#include "core/ProjectGit.hpp"
#include "core/Store.hpp"
#include "support/Await.hpp"
#include "support/TempHome.hpp"
#include "teams/Vesk.hpp"

namespace tarnwick::test {
namespace {

namespace fs = std::filesystem;

const std::string kTreeRunA = "f00d42aa-0000-4000-8000-000000000001";
const std::string kTreeRunB = "f00d42aa-0000-4000-8000-000000000002";  // the same six characters

void treeGit(const fs::path& in, std::vector<std::string> args) {
  ASSERT_TRUE(fs::exists("/usr/bin/git")) << "git is needed";
  args.insert(args.begin(), {"-c", "user.name=T", "-c", "user.email=t@example.com"});
  auto r = ProjectGit::git(args, in.string());
  ASSERT_EQ(r.status, 0) << r.output;
}

std::set<std::string> treeBranches(const fs::path& repo) {
  auto r = ProjectGit::git({"branch", "--format=%(refname:short)"}, repo.string());
  std::set<std::string> out;
  std::istringstream lines(r.output);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) out.insert(line);
  return out;
}

VeskRun treeRun(const std::string& id, const std::string& project, int tasks) {
  VeskRun run;
  run.id = id;
  run.goal = "split the work";
  run.project = project;
  run.head = Agent::claude;
  run.arms = {Agent::codex};
  run.headSession = "head-chat";
  run.status = "review";
  run.createdAt = Date::fromSeconds(1'800'000'000);
  run.updatedAt = run.createdAt;
  for (int i = 1; i <= tasks; ++i) {
    VeskTask t;
    t.id = "t" + std::to_string(i);
    t.title = "Half " + std::to_string(i);
    t.brief = "Do half " + std::to_string(i) + ".";
    t.agent = i % 2 ? Agent::codex : Agent::claude;
    t.status = "waiting";
    run.tasks.push_back(t);
  }
  return run;
}

asio::awaitable<std::string> treeStart(std::shared_ptr<std::vector<std::string>> folders, Agent, std::string folder,
                                       std::optional<std::string>, std::string) {
  folders->push_back(folder);
  co_return "chat-" + std::to_string(folders->size());
}

class VeskWorktreesTest : public ::testing::Test {
 protected:
  VeskWorktreesTest() {
    fs::create_directories(repo);
    fs::create_directories(plain);
    treeGit(repo, {"init", "-q", "-b", "main"});
    home.writeFile("code/shop/README", "shop\n");
    treeGit(repo, {"add", "README"});
    treeGit(repo, {"commit", "-q", "-m", "start"});
  }
  // The manager over the runs; git runs on `blocking` (the test's own context by default).
  std::shared_ptr<Vesk> make(const Vesk::Runs& runs, std::optional<asio::any_io_executor> blocking = std::nullopt) {
    home.writeFile(".tarnwick/vesk.json", json::encode(runs));
    Vesk::Functions f;
    f.starter = [c = started](Agent a, std::string folder, std::optional<std::string> model, std::string text) {
      return treeStart(c, a, std::move(folder), std::move(model), std::move(text));
    };
    return std::make_shared<Vesk>(io.get_executor(), blocking.value_or(io.get_executor()), store, nullptr, home.path(),
                                  clock, std::move(f), [](const std::string&) {});
  }

  TempHome home;
  fs::path repo = home.path() / "code" / "shop";
  fs::path plain = home.path() / "code" / "notes";
  fs::path teams = home.state() / "teams";
  asio::io_context io;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<Store> store = std::make_shared<Store>(io.get_executor(), home.path(), StoreOptions{clock});
  std::shared_ptr<std::vector<std::string>> started = std::make_shared<std::vector<std::string>>();
};

TEST_F(VeskWorktreesTest, OneTaskWorksInTheProjectAsWritten) {
  auto vesk = make({{kTreeRunA, treeRun(kTreeRunA, "~/code/shop", 1)}});
  VeskRun run = await(io, vesk->approve(kTreeRunA));
  EXPECT_EQ(run.tasks[0].folder, std::optional<std::string>("~/code/shop"));
  EXPECT_FALSE(run.tasks[0].branch);
  EXPECT_FALSE(run.mergeFolder);
  EXPECT_FALSE(run.mergeBranch);
  EXPECT_FALSE(fs::exists(teams));
  EXPECT_EQ(treeBranches(repo), std::set<std::string>{"main"});
  EXPECT_EQ(*started, std::vector<std::string>{"~/code/shop"});
}

TEST_F(VeskWorktreesTest, ThreeTasksGetFourBranchesAndWorktreesInOneTeamFolder) {
  auto vesk = make({{kTreeRunA, treeRun(kTreeRunA, "~/code/shop", 3)}});
  VeskRun run = await(io, vesk->approve(kTreeRunA));
  const fs::path team = teams / "f00d42";
  EXPECT_EQ(run.mergeFolder, std::optional<std::string>((team / "merge").string()));
  EXPECT_EQ(run.mergeBranch, std::optional<std::string>("vesk/f00d42"));
  for (const auto& t : run.tasks) {
    SCOPED_TRACE(t.id);
    EXPECT_EQ(t.folder, std::optional<std::string>((team / t.id).string()));
    EXPECT_EQ(t.branch, std::optional<std::string>("vesk/f00d42-" + t.id));
    EXPECT_TRUE(fs::exists(team / t.id / "README"));
    EXPECT_EQ(t.status, "working");
  }
  EXPECT_TRUE(fs::exists(team / "merge" / "README"));
  EXPECT_EQ(treeBranches(repo),
            (std::set<std::string>{"main", "vesk/f00d42", "vesk/f00d42-t1", "vesk/f00d42-t2", "vesk/f00d42-t3"}));
  EXPECT_EQ(*started,
            (std::vector<std::string>{(team / "t1").string(), (team / "t2").string(), (team / "t3").string()}));
  EXPECT_EQ(vesk->runs().at(kTreeRunA).tasks[2].folder, run.tasks[2].folder) << "stored";
}

TEST_F(VeskWorktreesTest, AProjectOutsideGitGetsNoWorktrees) {
  auto vesk = make({{kTreeRunA, treeRun(kTreeRunA, plain.string(), 2)}});
  VeskRun run = await(io, vesk->approve(kTreeRunA));
  for (const auto& t : run.tasks) {
    EXPECT_EQ(t.folder, std::optional<std::string>(plain.string()));
    EXPECT_FALSE(t.branch);
  }
  EXPECT_FALSE(run.mergeFolder);
  EXPECT_FALSE(fs::exists(teams));
}

TEST_F(VeskWorktreesTest, RunsSharingSixCharactersLeaveTheSecondInTheProject) {
  auto vesk =
      make({{kTreeRunA, treeRun(kTreeRunA, "~/code/shop", 2)}, {kTreeRunB, treeRun(kTreeRunB, "~/code/shop", 2)}});
  VeskRun first = await(io, vesk->approve(kTreeRunA));
  EXPECT_TRUE(first.mergeFolder);
  VeskRun second = await(io, vesk->approve(kTreeRunB));
  EXPECT_FALSE(second.mergeFolder);
  EXPECT_FALSE(second.mergeBranch);
  for (const auto& t : second.tasks) {
    EXPECT_EQ(t.folder, std::optional<std::string>("~/code/shop"));
    EXPECT_FALSE(t.branch);
    EXPECT_EQ(t.status, "working");
  }
}

TEST_F(VeskWorktreesTest, AnExistingMergeBranchLeavesOnlyTheMergeWorktreeOut) {
  treeGit(repo, {"branch", "vesk/f00d42"});
  auto vesk = make({{kTreeRunA, treeRun(kTreeRunA, "~/code/shop", 2)}});
  VeskRun run = await(io, vesk->approve(kTreeRunA));
  EXPECT_FALSE(run.mergeFolder);
  EXPECT_FALSE(run.mergeBranch);
  EXPECT_EQ(run.tasks[0].branch, std::optional<std::string>("vesk/f00d42-t1"));
  EXPECT_EQ(run.tasks[1].branch, std::optional<std::string>("vesk/f00d42-t2"));
}

TEST_F(VeskWorktreesTest, WorktreesMadeForARunFinishedMeanwhileAreRemovedAgain) {
  // git runs only when the test says: the head finishes while the worktrees wait to be made.
  asio::io_context pool;
  auto vesk = make({{kTreeRunA, treeRun(kTreeRunA, "~/code/shop", 3)}}, pool.get_executor());
  auto approving = start(io.get_executor(), vesk->approve(kTreeRunA));
  io.restart();
  io.poll();
  ASSERT_NE(approving.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  auto finishing = start(io.get_executor(), vesk->finish(kTreeRunA, "Nothing left to do."));
  for (int i = 0; i < 100 && approving.wait_for(std::chrono::seconds(0)) != std::future_status::ready; ++i) {
    io.restart();
    io.poll();
    pool.restart();
    pool.poll();
  }
  ASSERT_EQ(approving.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  ASSERT_EQ(finishing.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  finishing.get();
  VeskRun run = approving.get();
  EXPECT_EQ(run.status, "done");
  for (const auto& t : run.tasks) {
    SCOPED_TRACE(t.id);
    EXPECT_FALSE(t.folder) << "no folders on a finished run";
    EXPECT_NE(t.status, "working");
  }
  EXPECT_FALSE(run.mergeFolder);
  EXPECT_EQ(run.messages.back().text, "Removed the team's 4 working copies; its branches stay in the project.");
  EXPECT_EQ(vesk->runs().at(kTreeRunA).messages.back().text, run.messages.back().text) << "stored";
  EXPECT_FALSE(fs::exists(teams / "f00d42")) << "nothing left in the team folders";
  auto listed = ProjectGit::git({"worktree", "list", "--porcelain"}, repo.string());
  EXPECT_EQ(listed.output.find("f00d42"), std::string::npos) << listed.output;
  EXPECT_TRUE(started->empty()) << "nobody started";
}

}  // namespace
}  // namespace tarnwick::test
