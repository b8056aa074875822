// The members' reports and the head's finish, with real git repositories in a temporary HOME: each
// member's work committed on its branch, the report to the head, a one-task run ending at its
// member's report, and the worktrees tidied when the head finishes.
#include <gtest/gtest.h>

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

const std::string kReportRun = "beef0123-0000-4000-8000-000000000001";

std::string reportGitOut(const fs::path& in, std::vector<std::string> args) {
  EXPECT_TRUE(fs::exists("/usr/bin/git")) << "git is needed";
  auto r = ProjectGit::git(args, in.string());
  EXPECT_EQ(r.status, 0) << r.output;
  return r.output;
}

VeskRun reportRun(const std::string& project, int tasks) {
  VeskRun run;
  run.id = kReportRun;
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

asio::awaitable<std::string> reportStart(std::shared_ptr<int> count, Agent, std::string, std::optional<std::string>,
                                         std::string) {
  co_return "chat-" + std::to_string(++*count);
}

class VeskReportsTest : public ::testing::Test {
 protected:
  VeskReportsTest() {
    home.writeFile(".gitconfig", "[user]\n\tname = T\n\temail = t@example.com\n");
    fs::create_directories(repo);
    reportGitOut(repo, {"init", "-q", "-b", "main"});
    home.writeFile("code/shop/README", "shop\n");
    reportGitOut(repo, {"add", "README"});
    reportGitOut(repo, {"commit", "-q", "-m", "start"});
  }
  // An approved run of `tasks` tasks on the project, its members started.
  VeskRun approved(int tasks, const std::string& project = "~/code/shop") {
    home.writeFile(".tarnwick/vesk.json", json::encode(Vesk::Runs{{kReportRun, reportRun(project, tasks)}}));
    Vesk::Functions f;
    f.starter = [c = starts](Agent a, std::string folder, std::optional<std::string> model, std::string text) {
      return reportStart(c, a, std::move(folder), std::move(model), std::move(text));
    };
    vesk = std::make_shared<Vesk>(io.get_executor(), io.get_executor(), store, nullptr, home.path(), clock,
                                  std::move(f), [](const std::string&) {});
    return await(io, vesk->approve(kReportRun));
  }
  std::string done(const std::string& task, const std::string& outcome, const std::string& summary,
                   std::optional<std::vector<std::string>> files = std::nullopt) {
    return await(io, vesk->done(kReportRun, task, outcome, summary, std::move(files)));
  }
  VeskRun stored() { return vesk->runs().at(kReportRun); }
  std::string log(const std::string& branch) { return reportGitOut(repo, {"log", "--format=%s", branch}); }
  std::vector<std::string> notices() {
    std::vector<std::string> out;
    for (const auto& item : await(io, store->list(100))) out.push_back(item.title + "|" + item.detail.value_or(""));
    return out;
  }

  TempHome home;
  fs::path repo = home.path() / "code" / "shop";
  fs::path team = home.state() / "teams" / kReportRun.substr(0, 6);
  asio::io_context io;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<Store> store = std::make_shared<Store>(io.get_executor(), home.path(), StoreOptions{clock});
  std::shared_ptr<int> starts = std::make_shared<int>(0);
  std::shared_ptr<Vesk> vesk;
};

TEST_F(VeskReportsTest, AReportCommitsTheMembersWorkAndTellsTheHead) {
  VeskRun run = approved(2);
  ASSERT_EQ(run.tasks[0].folder, std::optional<std::string>((team / "t1").string()));
  home.writeFile(".tarnwick/teams/beef01/t1/feature.txt", "new\n");
  home.writeFile(".tarnwick/teams/beef01/t1/.vesk/say.json", "{}");
  for (const char* note : {"first note", "second note", ""}) {
    std::string text = *note ? note : std::string(700, 'n');
    await(io, vesk->agentSay(kReportRun, "t1", "head", text));
  }
  std::vector<std::string> files;
  for (int i = 0; i < 250; ++i) files.push_back("f" + std::to_string(i));
  const std::string summary(5'000, 's');
  vesk->outbox().clear();
  EXPECT_EQ(done("t1", "Succeeded", summary, files), "Reported to the head. Your task is finished: stop now.");

  EXPECT_EQ(log("vesk/beef01-t1"), "Half 1 (Vesk t1, Codex)\nstart\n");
  auto tree = reportGitOut(repo, {"ls-tree", "-r", "--name-only", "vesk/beef01-t1"});
  EXPECT_EQ(tree, "README\nfeature.txt\n") << "the drop-file folder is left out";
  VeskRun now = stored();
  EXPECT_EQ(now.tasks[0].status, "done");
  EXPECT_EQ(now.tasks[0].summary, std::optional<std::string>(std::string(2'000, 's')));
  ASSERT_TRUE(now.tasks[0].changed);
  EXPECT_EQ(now.tasks[0].changed->size(), 200u);
  const VeskMessage last = now.messages.back();
  EXPECT_EQ(last.from, "t1");
  EXPECT_EQ(last.kind, "done");
  EXPECT_EQ(last.task, std::optional<std::string>("t1"));
  EXPECT_EQ(last.text, std::string(2'000, 's'));
  EXPECT_EQ(now.status, "running") << "t2 still works";

  std::string named;
  for (int i = 0; i < 30; ++i) named += (i ? ", f" : "f") + std::to_string(i);
  EXPECT_EQ(vesk->outbox().at("claude|head-chat"),
            std::vector<std::string>{
                "[Vesk] Codex finished t1 (Half 1):\n" + std::string(2'000, 's') + "\nBranch: vesk/beef01-t1 (folder " +
                (team / "t1").string() + ")\nChanged: " + named +
                "\nNotes it sent along the way:\n- first note\n- second note\n- " + std::string(600, 'n')});
  EXPECT_TRUE(vesk->heldForHead().empty());

  EXPECT_EQ(done("t1", "Succeeded", "again"), "This task already reported.");
  EXPECT_EQ(log("vesk/beef01-t1"), "Half 1 (Vesk t1, Codex)\nstart\n");
  EXPECT_EQ(stored().messages.size(), now.messages.size()) << "nothing posted";
}

TEST_F(VeskReportsTest, OutcomesAndWhatGetsCommitted) {
  struct Case {
    std::string outcome;
    bool success;
  };
  const std::vector<Case> cases = {{"Succeeded", true}, {"success", true}, {"SUCC", true},
                                   {"ok", false},       {"done", false},   {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outcome);
    approved(2);
    home.writeFile(".tarnwick/teams/beef01/t2/work.txt", c.outcome + "\n");
    vesk->outbox().clear();
    done("t2", c.outcome, "Summary.");
    EXPECT_EQ(stored().tasks[1].status, c.success ? "done" : "failed");
    EXPECT_EQ(log("vesk/beef01-t2"), "Half 2 (Vesk t2, Claude)\nstart\n") << "a failure commits too";
    EXPECT_FALSE(stored().tasks[1].changed) << "no list given";
    const std::string report = vesk->outbox().at("claude|head-chat").at(0);
    EXPECT_TRUE(report.starts_with(c.success ? "[Vesk] Claude finished t2 (Half 2):\nSummary."
                                             : "[Vesk] Claude could not finish t2 (Half 2):\nSummary."))
        << report;
    // Start again from a fresh repository state for the next case.
    await(io, vesk->finish(kReportRun, "end"));
    reportGitOut(repo, {"branch", "-D", "vesk/beef01", "vesk/beef01-t1", "vesk/beef01-t2"});
  }
  // A failed task may report again; a clean worktree and one changed only in .vesk make no commit.
  approved(2);
  done("t1", "ok", "not yet");
  EXPECT_EQ(stored().tasks[0].status, "failed");
  EXPECT_EQ(done("t1", "success", "now"), "Reported to the head. Your task is finished: stop now.");
  EXPECT_EQ(log("vesk/beef01-t1"), "start\n") << "clean";
  home.writeFile(".tarnwick/teams/beef01/t2/.vesk/done.json", "{}");
  done("t2", "success", "drops only");
  EXPECT_EQ(log("vesk/beef01-t2"), "start\n") << ".vesk only";
  EXPECT_EQ(stored().status, "merging") << "every task reported";
}

TEST_F(VeskReportsTest, ReportsOfUnknownRunsOrTasksAreRefused) {
  approved(2);
  auto status = [&](auto&& call) {
    try {
      call();
    } catch (const ServiceError& e) {
      return e.status();
    }
    return 200;
  };
  EXPECT_EQ(
      status([&] { await(io, vesk->done("beef0123-0000-4000-8000-00000000ffff", "t1", "success", "", std::nullopt)); }),
      400);
  EXPECT_EQ(status([&] { done("t9", "success", ""); }), 400);
  EXPECT_EQ(status([&] { done("", "success", ""); }), 400);
  EXPECT_EQ(status([&] { await(io, vesk->finish("beef0123-0000-4000-8000-00000000ffff", "x")); }), 404);
}

TEST_F(VeskReportsTest, AOneTaskRunEndsWithItsMembersSuccessAndNeverCommitsTheProject) {
  approved(1);
  home.writeFile("code/shop/README", "changed\n");
  EXPECT_EQ(done("t1", "succeeded", "All set."),
            "Done: the developer has your summary. Your task is finished: stop now.");
  VeskRun run = stored();
  EXPECT_EQ(run.status, "done");
  EXPECT_EQ(run.messages.back().kind, "result");
  EXPECT_EQ(run.messages.back().from, "head");
  EXPECT_EQ(run.messages.back().text, "All set.");
  EXPECT_FALSE(run.messages.back().task);
  EXPECT_EQ(log("main"), "start\n") << "the project itself is never committed";
  EXPECT_TRUE(vesk->outbox().empty()) << "no report to the head";
  EXPECT_TRUE(notices().front().ends_with(" finished|split the work")) << notices().front();
  EXPECT_TRUE(fs::exists(repo / "README")) << "the project folder is no worktree to remove";

  // A failure goes to the head like any other report.
  approved(1);
  done("t1", "failed", "Stuck.");
  EXPECT_EQ(stored().status, "merging");
  EXPECT_EQ(vesk->outbox().at("claude|head-chat").at(0), "[Vesk] Codex could not finish t1 (Half 1):\nStuck.");
}

TEST_F(VeskReportsTest, TheFinishEndsTheRunAndTidiesItsWorktrees) {
  approved(3);
  // t1 asks; t2 and t3 work.
  await(io, vesk->ask(kReportRun, "t1", "Which colour?", std::nullopt));
  home.writeFile(".tarnwick/teams/beef01/t1/untracked.txt", "keep me\n");
  // A drop file the pump took and has not deleted yet is nobody's unsaved work.
  home.writeFile(".tarnwick/teams/beef01/t2/.vesk/say.json.tarnwick-taken", "{}");
  const std::string summary(5'000, 'r');
  EXPECT_EQ(await(io, vesk->finish(kReportRun, summary)), "The result is on the developer's phone. You're done.");
  VeskRun run = stored();
  EXPECT_EQ(run.status, "done");
  EXPECT_EQ(run.tasks[0].status, "asking") << "left as it was";
  EXPECT_EQ(run.tasks[1].status, "done");
  EXPECT_EQ(run.tasks[2].status, "done");
  const VeskMessage result = run.messages.back();
  EXPECT_EQ(result.kind, "result");
  EXPECT_EQ(result.text, std::string(4'000, 'r'));
  const VeskMessage tidied = run.messages[run.messages.size() - 2];
  EXPECT_EQ(tidied.from, "you");
  EXPECT_EQ(tidied.kind, "event");
  EXPECT_EQ(tidied.text,
            "Removed the team's 3 working copies; its branches stay in the project. Kept one with unsaved "
            "changes: " +
                (team / "t1").string() + ".");
  EXPECT_TRUE(fs::exists(team / "t1"));
  EXPECT_FALSE(fs::exists(team / "t2"));
  EXPECT_FALSE(fs::exists(team / "merge"));
  EXPECT_TRUE(fs::exists(team)) << "not empty";
  EXPECT_TRUE(notices().front().ends_with(" finished|split the work")) << notices().front();
  const std::string branches = reportGitOut(repo, {"branch", "--format=%(refname:short)"});
  EXPECT_NE(branches.find("vesk/beef01-t2"), std::string::npos) << "branches stay";

  // Finishing again: the kept one goes once it is clean, then the team folder.
  fs::remove(team / "t1" / "untracked.txt");
  await(io, vesk->finish(kReportRun, "again"));
  run = stored();
  EXPECT_EQ(run.messages[run.messages.size() - 2].text,
            "Removed the team's 1 working copy; its branches stay in the project.");
  EXPECT_FALSE(fs::exists(team));
}

TEST_F(VeskReportsTest, TidyingLeavesEverythingOutsideTheTeamFoldersAlone) {
  // A task folder whose parent lies outside the team folders: that parent stays even when empty.
  fs::create_directories(home.path() / "code" / "gone");
  VeskRun run = reportRun("~/code/shop", 1);
  run.tasks[0].folder = "~/code/gone/x";
  run.status = "running";
  home.writeFile(".tarnwick/vesk.json", json::encode(Vesk::Runs{{kReportRun, run}}));
  vesk = std::make_shared<Vesk>(io.get_executor(), io.get_executor(), store, nullptr, home.path(), clock,
                                Vesk::Functions{}, [](const std::string&) {});
  const size_t before = run.messages.size();
  await(io, vesk->finish(kReportRun, "done"));
  EXPECT_TRUE(fs::exists(home.path() / "code" / "gone"));
  EXPECT_TRUE(fs::exists(repo / "README"));
  EXPECT_EQ(stored().messages.size(), before + 1) << "no tidy event, only the result";

  // All kept: the event names them.
  approved(2);
  home.writeFile(".tarnwick/teams/beef01/t1/a.txt", "a\n");
  home.writeFile(".tarnwick/teams/beef01/t2/b.txt", "b\n");
  fs::remove_all(team / "merge");  // deleted by hand: skipped without a word
  await(io, vesk->finish(kReportRun, "done"));
  VeskRun after = stored();
  EXPECT_EQ(after.messages[after.messages.size() - 2].text,
            "Kept 2 with unsaved changes: " + (team / "t1").string() + ", " + (team / "t2").string() + ".");
}

}  // namespace
}  // namespace tarnwick::test
