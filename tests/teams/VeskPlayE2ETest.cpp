// A team run's plan, its review and approval through the real `tarnwick serve` in a temporary HOME,
// with the fake agent programs in ~/.local/bin and a real git repository: the plan reaching the
// inbox, its refusals, members started in their own worktrees, and a request for changes typed into
// the head's chat by the pump.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "base/Files.hpp"
#include "base/Json.hpp"
#include "base/Process.hpp"
#include "support/Eventually.hpp"
#include "support/JsonStrings.hpp"
#include "support/VeskTeam.hpp"
#include "tools/Unattended.hpp"

namespace tarnwick::test {
namespace {

namespace fs = std::filesystem;

class VeskPlayE2E : public VeskTeamFixture {
 protected:
  VeskPlayE2E() : VeskTeamFixture(json::Value{{"programs", {{"claude", "claude-start"}, {"codex", "codex-exec"}}}}) {}
};

TEST_F(VeskPlayE2E, APlanReachesThePhoneAndBadPlansAreRefused) {
  const VeskRun run = startRun();
  ASSERT_EQ(run.status, "planning");
  json::Value nine = json::Value::array();
  for (int i = 0; i < 9; ++i) nine.push_back(teamTask("Task " + std::to_string(i), "claude"));
  struct Case {
    const char* name;
    json::Value body;
    int status;
    std::string message;
  };
  const std::string agents = "Each task needs a title, a brief, and an agent from: claude, codex.";
  const std::vector<Case> cases = {
      {"no tasks", {{"summary", "s"}, {"tasks", json::Value::array()}}, 400, ""},
      {"no list", {{"summary", "s"}}, 400, ""},
      {"nine tasks", {{"summary", "s"}, {"tasks", nine}}, 400, ""},
      {"no brief", {{"summary", "s"}, {"tasks", {{{"title", "A"}, {"agent", "claude"}}}}}, 400, ""},
      {"blank brief", {{"summary", "s"}, {"tasks", {teamTask("A", "claude", " \t ")}}}, 422, agents},
      {"script", {{"summary", "s"}, {"tasks", {teamTask("A", "Script")}}}, 422, agents},
      {"gpt", {{"summary", "s"}, {"tasks", {teamTask("A", "gpt")}}}, 422, agents},
      {"a cycle",
       {{"summary", "s"},
        {"tasks",
         {{{"title", "A"}, {"agent", "claude"}, {"brief", "b"}, {"after", {"B"}}},
          {{"title", "B"}, {"agent", "codex"}, {"brief", "b"}, {"after", {"t1"}}}}}},
       422,
       "These tasks wait for each other: A, B. Plan again so each waits only for tasks that can finish first."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = verb(run.id, "plan", c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (c.status == 422) {
      EXPECT_EQ(reply.json()["error"], "start_failed");
      EXPECT_EQ(reply.json()["message"], c.message);
    }
  }
  EXPECT_EQ(read(run.id), run) << "refused plans change nothing";

  auto taken = verb(run.id, "plan",
                    {{"summary", "Toggle, then tests."},
                     {"tasks", {teamTask("Build the toggle", "Claude Code"), teamTask("Write tests", "codex")}}});
  ASSERT_EQ(taken.status, 200) << taken.body;
  EXPECT_EQ(taken.json()["text"],
            "The plan is on the developer's phone. Stop now and wait: Tarnwick will send you a message here when "
            "they approve it or ask for changes.");
  const VeskRun planned = read(run.id);
  EXPECT_EQ(planned.status, "review");
  ASSERT_EQ(planned.tasks.size(), 2u);
  auto items = service.get("/v1/items").json();
  bool found = false;
  for (const auto& item : items["items"])
    if (item.value("title", "").ends_with("plan ready") &&
        item.value("detail", "") == "Claude planned 2 tasks for: Add dark mode")
      found = true;
  EXPECT_TRUE(found) << items.dump();
}

TEST_F(VeskPlayE2E, ApprovalStartsEachMemberInItsOwnWorktree) {
  const VeskRun run = startRun();
  ASSERT_EQ(verb(run.id, "plan",
                 {{"summary", "Two parts."}, {"tasks", {teamTask("Tests", "codex"), teamTask("Toggle", "claude")}}})
                .status,
            200);
  auto reply = verb(run.id, "approve", json::Value::object());
  ASSERT_EQ(reply.status, 200) << reply.body;
  const VeskRun approved = json::decode<VeskRun>(reply.body);
  EXPECT_EQ(approved.status, "running");
  const fs::path team = home.state() / "teams" / run.id.substr(0, 6);
  EXPECT_EQ(approved.mergeFolder, std::optional<std::string>((team / "merge").string()));
  ASSERT_EQ(approved.tasks.size(), 2u);
  for (const auto& t : approved.tasks) {
    SCOPED_TRACE(t.id);
    EXPECT_EQ(t.folder, std::optional<std::string>((team / t.id).string()));
    EXPECT_EQ(t.status, "working");
    EXPECT_TRUE(t.sessionID);
  }
  // The Codex member: in its worktree, the worker prompt last, both overrides.
  auto codex = runsOf("codex");
  ASSERT_EQ(codex.size(), 1u);
  EXPECT_EQ(codex[0]["cwd"], (team / "t1").string());
  const auto args = strings(codex[0]["args"]);
  EXPECT_EQ(args.back(), VeskText::workerPrompt(read(run.id), read(run.id).tasks[0], home.path()));
  const std::vector<std::string> overrides = {
      "-c", vesk::kApproveTools, "-c", "sandbox_workspace_write.writable_roots=[\"" + (repo / ".git").string() + "\"]"};
  EXPECT_NE(std::search(args.begin(), args.end(), overrides.begin(), overrides.end()), args.end())
      << codex[0]["args"].dump();
  // The Claude member in its own (the head is the first Claude run).
  auto claude = runsOf("claude");
  bool member = false;
  for (const auto& c : claude)
    if (c["cwd"] == (team / "t2").string()) member = true;
  EXPECT_TRUE(member);
  EXPECT_EQ(verb(run.id, "approve", json::Value::object()).status, 400) << "a second approval";
}

TEST_F(VeskPlayE2E, TheTeamIsAnsweredWhileGitMakesTheWorktrees) {
  // Every checkout of a worktree runs this hook: three of them take six seconds.
  const fs::path hook = repo / ".git" / "hooks" / "post-checkout";
  files::atomicWrite(hook, "#!/bin/sh\nsleep 2\n");
  fs::permissions(hook, fs::perms::owner_all, fs::perm_options::add);
  const VeskRun run = startRun();
  ASSERT_EQ(verb(run.id, "plan",
                 {{"summary", "Two parts."}, {"tasks", {teamTask("Tests", "codex"), teamTask("Toggle", "claude")}}})
                .status,
            200);
  const auto began = std::chrono::steady_clock::now();
  auto approving = std::async(std::launch::async, [&] { return verb(run.id, "approve", json::Value::object()); });
  ASSERT_TRUE(eventually([&] { return read(run.id).status == "running"; }, std::chrono::seconds(10)));
  // Meanwhile the manager answers at once: the run, a second approval, the developer's message.
  auto timed = [](auto&& call) {
    const auto from = std::chrono::steady_clock::now();
    auto reply = call();
    return std::make_pair(reply, std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count());
  };
  auto [got, gotTook] = timed([&] { return service.get("/v1/vesk/" + run.id); });
  EXPECT_EQ(got.status, 200);
  EXPECT_LT(gotTook, 1.5);
  auto [again, againTook] = timed([&] { return verb(run.id, "approve", json::Value::object()); });
  EXPECT_EQ(again.status, 400) << "already running";
  EXPECT_LT(againTook, 1.5);
  auto [said, saidTook] = timed([&] { return verb(run.id, "message", {{"text", "Keep it small."}}); });
  EXPECT_EQ(said.status, 200) << said.body;
  EXPECT_LT(saidTook, 1.5);
  EXPECT_EQ(approving.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "git was still at work";

  auto reply = approving.get();
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count(), 5.0);
  const VeskRun approved = json::decode<VeskRun>(reply.body);
  const fs::path team = home.state() / "teams" / run.id.substr(0, 6);
  EXPECT_EQ(approved.mergeFolder, std::optional<std::string>((team / "merge").string()));
  for (const auto& t : approved.tasks) {
    SCOPED_TRACE(t.id);
    EXPECT_EQ(t.folder, std::optional<std::string>((team / t.id).string()));
    EXPECT_EQ(t.status, "working");
  }
  std::vector<std::string> texts;
  for (const auto& m : approved.messages) texts.push_back(m.text);
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Keep it small."), texts.end())
      << "the message sent while git worked is kept";
}

TEST_F(VeskPlayE2E, MembersReportAndTheHeadFinishes) {
  home.writeFile(".gitconfig", "[user]\n\tname = T\n\temail = t@example.com\n");
  const VeskRun run = startRun();
  ASSERT_EQ(verb(run.id, "plan",
                 {{"summary", "Two parts."}, {"tasks", {teamTask("Tests", "codex"), teamTask("Toggle", "claude")}}})
                .status,
            200);
  ASSERT_EQ(verb(run.id, "approve", json::Value::object()).status, 200);
  const fs::path team = home.state() / "teams" / run.id.substr(0, 6);
  home.writeFile(".tarnwick/teams/" + run.id.substr(0, 6) + "/t1/tests.txt", "tests\n");

  EXPECT_EQ(verb(run.id, "done", {{"task", "t9"}}).status, 400);
  EXPECT_EQ(verb("00000000-0000-4000-8000-000000000000", "done", {{"task", "t1"}}).status, 400);
  EXPECT_EQ(verb("00000000-0000-4000-8000-000000000000", "finish", {{"summary", "x"}}).status, 404);
  EXPECT_EQ(verb(run.id, "done", {{"task", "t1"}, {"files", "x"}}).status, 400) << "files must be a list";

  // Only the task: a success with an empty summary.
  auto first = verb(run.id, "done", {{"task", "t1"}});
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.json()["text"], "Reported to the head. Your task is finished: stop now.");
  VeskRun now = read(run.id);
  EXPECT_EQ(now.tasks[0].status, "done");
  EXPECT_EQ(now.tasks[0].summary, std::optional<std::string>(""));
  auto log =
      process::run("/usr/bin/git", {"-C", repo.string(), "log", "--format=%s", "vesk/" + run.id.substr(0, 6) + "-t1"});
  EXPECT_EQ(log.output, "Tests (Vesk t1, Codex)\nstart\n");
  EXPECT_EQ(verb(run.id, "done", {{"task", "t1"}}).json()["text"], "This task already reported.");

  auto second = verb(run.id, "done", {{"task", "t2"}, {"outcome", "ok"}, {"text", "Stuck on the toggle."}});
  ASSERT_EQ(second.status, 200) << second.body;
  now = read(run.id);
  EXPECT_EQ(now.tasks[1].status, "failed");
  EXPECT_EQ(now.tasks[1].summary, std::optional<std::string>("Stuck on the toggle."));
  EXPECT_EQ(now.status, "merging");

  auto finished = verb(run.id, "finish", {{"text", "Merged what worked."}});
  ASSERT_EQ(finished.status, 200) << finished.body;
  EXPECT_EQ(finished.json()["text"], "The result is on the developer's phone. You're done.");
  now = read(run.id);
  EXPECT_EQ(now.status, "done");
  EXPECT_EQ(now.messages.back().text, "Merged what worked.");
  EXPECT_EQ(now.messages[now.messages.size() - 2].text,
            "Removed the team's 3 working copies; its branches stay in the project.");
  EXPECT_FALSE(fs::exists(team));
  json::Value items;
  auto noticed = [&] {
    items = service.get("/v1/items").json();
    for (const auto& item : items["items"])
      if (item.value("title", "").ends_with(" finished") && item.value("detail", "") == "Add dark mode") return true;
    return false;
  };
  EXPECT_TRUE(eventually(noticed, std::chrono::seconds(5))) << items.dump();
}

TEST_F(VeskPlayE2E, AgentsWithoutTheToolsReportThroughDropFiles) {
  home.writeFile(".gitconfig", "[user]\n\tname = T\n\temail = t@example.com\n");
  const VeskRun run = startRun();
  const std::string six = run.id.substr(0, 6);
  // The head's plan, written into the project's drop folder.
  json::Value plan = {{"verb", "plan"},
                      {"summary", "Two parts."},
                      {"tasks", {teamTask("Tests", "codex"), teamTask("Toggle", "claude")}}};
  home.writeFile("work/.vesk/plan.json", json::encode(plan));
  ASSERT_TRUE(eventually([&] { return read(run.id).status == "review"; }, std::chrono::seconds(30),
                         std::chrono::milliseconds(100)))
      << service.err();
  // Taken before the plan was applied; deleted, with the emptied drop folder, just after.
  EXPECT_FALSE(fs::exists(repo / ".vesk" / "plan.json"));
  EXPECT_TRUE(eventually([&] { return !fs::exists(repo / ".vesk"); }, std::chrono::seconds(5)))
      << "the emptied drop folder goes";
  ASSERT_EQ(verb(run.id, "approve", json::Value::object()).status, 200);

  // A member's report, with a pipe beside it that must never hold the pass up.
  const fs::path t1 = home.state() / "teams" / six / "t1";
  home.writeFile(".tarnwick/teams/" + six + "/t1/tests.txt", "tests\n");
  fs::create_directories(t1 / ".vesk");
  ASSERT_EQ(::mkfifo((t1 / ".vesk" / "a-pipe.json").c_str(), 0600), 0);
  home.writeFile(".tarnwick/teams/" + six + "/t1/.vesk/done.json",
                 json::encode(json::Value{{"verb", "done"}, {"summary", "Tests written."}, {"files", {"tests.txt"}}}));
  ASSERT_TRUE(eventually([&] { return read(run.id).tasks[0].status == "done"; }, std::chrono::seconds(30),
                         std::chrono::milliseconds(100)))
      << service.err();
  VeskRun now = read(run.id);
  EXPECT_EQ(now.tasks[0].summary, std::optional<std::string>("Tests written."));
  EXPECT_EQ(now.tasks[0].changed, std::optional<std::vector<std::string>>({"tests.txt"}));
  auto log = process::run("/usr/bin/git", {"-C", repo.string(), "log", "--format=%s", "vesk/" + six + "-t1"});
  EXPECT_EQ(log.output, "Tests (Vesk t1, Codex)\nstart\n");
  auto tree =
      process::run("/usr/bin/git", {"-C", repo.string(), "ls-tree", "-r", "--name-only", "vesk/" + six + "-t1"});
  EXPECT_EQ(tree.output, "tests.txt\n");
  EXPECT_TRUE(eventually([&] { return !fs::exists(t1 / ".vesk"); }, std::chrono::seconds(5)));

  // The head's finish ends the run and tidies the worktrees.
  home.writeFile("work/.vesk/finish.json", json::encode(json::Value{{"verb", "finish"}, {"summary", "All done."}}));
  // Stored "done" at once; the result follows once the worktrees are gone.
  ASSERT_TRUE(eventually([&] { return read(run.id).messages.back().kind == "result"; }, std::chrono::seconds(30),
                         std::chrono::milliseconds(100)))
      << service.err();
  EXPECT_EQ(read(run.id).status, "done");
  EXPECT_EQ(read(run.id).messages.back().text, "All done.");
  EXPECT_FALSE(fs::exists(home.state() / "teams" / six));

  // A finished run's files stay: a later pass takes another run's file and leaves them.
  home.writeFile("work/.vesk/say.json", json::encode(json::Value{{"verb", "say"}, {"text", "late"}}));
  fs::create_directories(home.path() / "other");
  json::Value body = {{"goal", "Other work"}, {"project", "~/other"}, {"head", "claude"}, {"arms", {"codex"}}};
  auto other = service.client().request("POST", "/v1/vesk", json::encode(body), service.masterKey(), 60);
  ASSERT_EQ(other.status, 201) << other.body;
  const std::string otherID = json::decode<VeskRun>(other.body).id;
  home.writeFile("other/.vesk/say.json", json::encode(json::Value{{"verb", "say"}, {"text", "taken"}}));
  auto taken = [&] {
    for (const auto& m : read(otherID).messages)
      if (m.text == "taken") return true;
    return false;
  };
  ASSERT_TRUE(eventually(taken, std::chrono::seconds(30), std::chrono::milliseconds(100))) << service.err();
  EXPECT_TRUE(fs::exists(repo / ".vesk" / "say.json"));
}

TEST_F(VeskPlayE2E, TheTeamIsAnsweredWhileAReportIsCommitted) {
  home.writeFile(".gitconfig", "[user]\n\tname = T\n\temail = t@example.com\n");
  const VeskRun run = startRun();
  ASSERT_EQ(verb(run.id, "plan",
                 {{"summary", "Two parts."}, {"tasks", {teamTask("Tests", "codex"), teamTask("Toggle", "claude")}}})
                .status,
            200);
  ASSERT_EQ(verb(run.id, "approve", json::Value::object()).status, 200);
  // The project's commit hook says it began, then takes three seconds.
  const fs::path began = home.path() / "committing";
  const fs::path hook = repo / ".git" / "hooks" / "pre-commit";
  files::atomicWrite(hook, "#!/bin/sh\ntouch '" + began.string() + "'\nsleep 3\n");
  fs::permissions(hook, fs::perms::owner_all, fs::perm_options::add);
  home.writeFile(".tarnwick/teams/" + run.id.substr(0, 6) + "/t1/tests.txt", "tests\n");

  auto reporting = std::async(std::launch::async, [&] { return verb(run.id, "done", {{"task", "t1"}}); });
  ASSERT_TRUE(eventually([&] { return fs::exists(began); }, std::chrono::seconds(10)));
  // Meanwhile the manager answers at once: the run, the developer's message, a second report.
  auto timed = [](auto&& call) {
    const auto from = std::chrono::steady_clock::now();
    auto reply = call();
    return std::make_pair(reply, std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count());
  };
  auto [got, gotTook] = timed([&] { return service.get("/v1/vesk/" + run.id); });
  EXPECT_EQ(got.status, 200);
  EXPECT_LT(gotTook, 1.5);
  EXPECT_EQ(json::decode<VeskRun>(got.body).tasks[0].status, "working") << "not reported yet";
  auto [said, saidTook] = timed([&] { return verb(run.id, "message", {{"text", "Keep it small."}}); });
  EXPECT_EQ(said.status, 200) << said.body;
  EXPECT_LT(saidTook, 1.5);
  auto [again, againTook] = timed([&] { return verb(run.id, "done", {{"task", "t1"}, {"text", "Twice."}}); });
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.json()["text"],
            "This task's report is still being saved. Wait for its answer before reporting again.");
  EXPECT_LT(againTook, 1.5);
  EXPECT_EQ(reporting.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "git was still at work";

  auto reply = reporting.get();
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json()["text"], "Reported to the head. Your task is finished: stop now.");
  auto log =
      process::run("/usr/bin/git", {"-C", repo.string(), "log", "--format=%s", "vesk/" + run.id.substr(0, 6) + "-t1"});
  EXPECT_EQ(log.output, "Tests (Vesk t1, Codex)\nstart\n");
  const VeskRun now = read(run.id);
  EXPECT_EQ(now.tasks[0].status, "done");
  EXPECT_EQ(now.tasks[0].summary, std::optional<std::string>(""));
  std::vector<std::string> texts;
  for (const auto& m : now.messages) texts.push_back(m.text);
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Keep it small."), texts.end())
      << "the message sent while git worked is kept";
  EXPECT_EQ(std::find(texts.begin(), texts.end(), "Twice."), texts.end()) << "the second report changed nothing";
}

TEST_F(VeskPlayE2E, ARevisionGoesBackToPlanningWithTheTextQueuedForTheHead) {
  const VeskRun run = startRun();
  ASSERT_TRUE(run.headSession);
  ASSERT_EQ(verb(run.id, "plan", {{"summary", "One part."}, {"tasks", {teamTask("Toggle", "claude")}}}).status, 200);
  EXPECT_EQ(verb(run.id, "revise", {{"text", "   "}}).status, 400);
  EXPECT_EQ(verb(run.id, "revise", json::Value::object()).status, 400);
  auto reply = verb(run.id, "revise", {{"text", " Add tests too. "}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  const VeskRun revised = json::decode<VeskRun>(reply.body);
  EXPECT_EQ(revised.status, "planning");
  EXPECT_EQ(revised.messages.back().text, "Add tests too.");
  // The next pass of the pump types it into the head's chat.
  bool typed = eventually(
      [&] {
        for (const auto& c : runsOf("claude"))
          if (c.dump().find("The developer wants changes to the plan:") != std::string::npos) return true;
        return false;
      },
      std::chrono::seconds(30), std::chrono::milliseconds(200));
  EXPECT_TRUE(typed);
  EXPECT_TRUE(eventually([&] { return files::read(home.state() / "vesk-outbox.json").value_or("") == "{}"; },
                         std::chrono::seconds(10), std::chrono::milliseconds(100)))
      << "delivered, so nothing stays queued";
  EXPECT_EQ(verb(run.id, "approve", json::Value::object()).status, 400) << "back in planning";
}

TEST_F(VeskPlayE2E, TheTeamChatReachesThePhoneAndTheMembers) {
  const VeskRun run = startRun();
  ASSERT_EQ(verb(run.id, "plan",
                 {{"summary", "Two parts."}, {"tasks", {teamTask("Tests", "codex"), teamTask("Toggle", "claude")}}})
                .status,
            200);
  ASSERT_EQ(verb(run.id, "approve", json::Value::object()).status, 200);

  // Bad input answers before anything is written.
  EXPECT_EQ(verb(run.id, "ask", {{"task", "t1"}, {"question", "Which?"}, {"options", {1, 2}}}).status, 400);
  EXPECT_EQ(verb(run.id, "ask", {{"task", "t1"}, {"question", " \n "}}).status, 400);
  EXPECT_EQ(verb(run.id, "message", {{"text", std::string(8'001, 'x')}}).status, 400);
  EXPECT_EQ(verb(run.id, "say", {{"task", "t1"}, {"text", ""}}).status, 400);
  EXPECT_EQ(verb(run.id, "answer", {{"message", "nothing"}, {"text", "Blue"}}).status, 400);
  EXPECT_EQ(verb("00000000-0000-4000-8000-000000000000", "say", {{"text", "hi"}}).status, 404);
  EXPECT_EQ(verb("00000000-0000-4000-8000-000000000000", "answer", {{"text", "hi"}}).status, 400);

  auto asked = verb(
      run.id, "ask",
      {{"task", "t1"}, {"text", "Which colour?"}, {"options", {"Blue", "", std::string(100, 'r'), "A", "B", "C"}}});
  ASSERT_EQ(asked.status, 200) << asked.body;
  EXPECT_EQ(asked.json()["text"],
            "Your question is on the developer's phone. End your turn now; their answer will arrive here as a "
            "message, then continue.");
  VeskRun now = read(run.id);
  const VeskMessage question = now.messages.back();
  EXPECT_EQ(question.kind, "question");
  EXPECT_EQ(question.options, (std::optional<std::vector<std::string>>{{"Blue", std::string(80, 'r'), "A", "B"}}));
  EXPECT_EQ(now.tasks[0].status, "asking");
  EXPECT_TRUE(eventually(
      [&] {
        const auto items = service.get("/v1/items").json();
        for (const auto& item : items["items"])
          if (item.value("title", "") == "Codex needs you" && item.value("detail", "") == "Which colour?") return true;
        return false;
      },
      std::chrono::seconds(10), std::chrono::milliseconds(100)))
      << service.get("/v1/items").body;

  auto answered = verb(run.id, "answer", {{"message", question.id}, {"text", "Blue"}});
  ASSERT_EQ(answered.status, 200) << answered.body;
  EXPECT_EQ(json::decode<VeskRun>(answered.body).tasks[0].status, "working");
  EXPECT_EQ(verb(run.id, "answer", {{"message", question.id}, {"text", "Red"}}).status, 400) << "answered once";
  // Queued for the Codex member. (The fake Codex leaves no transcript of its thread, so the pump cannot
  // deliver to it yet and the texts stay queued; the head's chat below is delivered.)
  auto queuedFor = [&](const std::string& key) {
    auto outbox = json::decode<Vesk::Outbox>(files::read(home.state() / "vesk-outbox.json").value_or("{}"));
    return outbox[key];
  };
  const std::string member = "codex|" + *read(run.id).tasks[0].sessionID;
  EXPECT_EQ(queuedFor(member), std::vector<std::string>{"[Vesk] The developer answered your question (\"Which "
                                                        "colour?\"):\nBlue\n\nContinue your task."});

  auto said = verb(run.id, "say", {{"from", "t2"}, {"to", "t1"}, {"text", "Toggle is ready."}});
  ASSERT_EQ(said.status, 200) << said.body;
  EXPECT_EQ(said.json()["text"], "Posted to the team chat.");
  auto message = verb(run.id, "message", {{"to", "nobody"}, {"text", "Keep it small."}});
  ASSERT_EQ(message.status, 200) << message.body;
  const VeskRun after = json::decode<VeskRun>(message.body);
  EXPECT_EQ(after.messages.back().to, std::optional<std::string>("head"));
  EXPECT_EQ(after.messages[after.messages.size() - 2].from, "t2");
  auto memberQueue = queuedFor(member);
  ASSERT_FALSE(memberQueue.empty());
  EXPECT_EQ(memberQueue.back(), "[Vesk] Claude (t2: Toggle) says:\nToggle is ready.");
  EXPECT_TRUE(eventually(
      [&] {
        for (const auto& c : runsOf("claude"))
          if (c.dump().find("Keep it small.") != std::string::npos) return true;
        return false;
      },
      std::chrono::seconds(30), std::chrono::milliseconds(200)))
      << service.err();
}

TEST_F(VeskPlayE2E, TheTeamChatTakesItsLimitsAndRefusesTheRest) {
  const VeskRun run = startRun();
  ASSERT_EQ(verb(run.id, "plan",
                 {{"summary", "Two parts."}, {"tasks", {teamTask("Tests", "codex"), teamTask("Toggle", "claude")}}})
                .status,
            200);
  ASSERT_EQ(verb(run.id, "approve", json::Value::object()).status, 200);
  const size_t before = read(run.id).messages.size();

  // Lengths count characters as the reader sees them: 8,000 flags (two code points each) pass.
  std::string flags;
  for (int i = 0; i < 8'000; ++i) flags += "\U0001F1EB\U0001F1F7";
  struct Case {
    const char* name;
    const char* verb;
    json::Value body;
    int status;
  };
  const std::vector<Case> cases = {
      {"message of 8,000", "message", {{"text", std::string(8'000, 'x')}}, 200},
      {"message of 8,001", "message", {{"text", std::string(8'001, 'x')}}, 400},
      {"message of 8,000 flags", "message", {{"text", flags}}, 200},
      {"message of blanks", "message", {{"text", " \n\t \u3000"}}, 400},
      {"message of no text", "message", json::Value::object(), 400},
      {"say of 8,001", "say", {{"task", "t1"}, {"text", std::string(8'001, 'y')}}, 400},
      {"say of blanks", "say", {{"task", "t1"}, {"text", "\n\n"}}, 400},
      {"say with a number", "say", {{"task", "t1"}, {"text", 5}}, 400},
      {"ask with a number among the options", "ask", {{"task", "t1"}, {"question", "Q?"}, {"options", {"A", 2}}}, 400},
      {"ask with options not a list", "ask", {{"task", "t1"}, {"question", "Q?"}, {"options", "A"}}, 400},
      {"answer to a chat message", "answer", {{"message", "nothing"}, {"text", "Blue"}}, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = verb(run.id, c.verb, c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
  }
  VeskRun now = read(run.id);
  ASSERT_EQ(now.messages.size(), before + 2) << "only the two messages taken";
  EXPECT_EQ(now.messages[before + 1].text, flags);

  // An unknown sender speaks as the head; an unknown addressee is kept without one and reaches nobody.
  auto said = verb(run.id, "say", {{"from", "t9"}, {"to", "t7"}, {"text", "Who is t7?"}});
  ASSERT_EQ(said.status, 200) << said.body;
  now = read(run.id);
  EXPECT_EQ(now.messages.back().from, "head");
  EXPECT_EQ(now.messages.back().to, std::nullopt);
  // A text to another member is not a question: it is answered by nobody, and an answer to it is refused.
  EXPECT_EQ(verb(run.id, "answer", {{"message", now.messages.back().id}, {"text", "Blue"}}).status, 400);

  // Five options, an empty one and a 100-letter one: the first four kept, the empty dropped, the long
  // one cut to 80.
  auto asked = verb(run.id, "ask",
                    {{"task", "t1"},
                     {"question", "Which?"},
                     {"options", {"", "One", std::string(100, 'l'), "Three", "Four", "Five"}}});
  ASSERT_EQ(asked.status, 200) << asked.body;
  const VeskMessage question = read(run.id).messages.back();
  EXPECT_EQ(question.options,
            (std::optional<std::vector<std::string>>{{"One", std::string(80, 'l'), "Three", "Four"}}));
  // Answered once; the second answer is refused.
  ASSERT_EQ(verb(run.id, "answer", {{"message", question.id}, {"text", "One"}}).status, 200);
  EXPECT_EQ(verb(run.id, "answer", {{"message", question.id}, {"text", "Three"}}).status, 400);

  // A question pushed out of the newest 600 messages can no longer be answered.
  auto second = verb(run.id, "ask", {{"task", "t2"}, {"question", "Still there?"}});
  ASSERT_EQ(second.status, 200) << second.body;
  const std::string old = read(run.id).messages.back().id;
  for (int i = 0; i < 600; ++i)
    ASSERT_EQ(verb(run.id, "say", {{"task", "t1"}, {"to", "you"}, {"text", "note " + std::to_string(i)}}).status, 200);
  now = read(run.id);
  EXPECT_EQ(now.messages.size(), 600u);
  EXPECT_EQ(now.messages.front().text, "note 0");
  EXPECT_EQ(verb(run.id, "answer", {{"message", old}, {"text", "Yes"}}).status, 400);
}

TEST_F(VeskPlayE2E, AHandEditedOutboxLosesItsMalformedKeysAtTheNextPass) {
  const VeskRun run = startRun();
  ASSERT_TRUE(run.headSession);
  service.stop();
  // Keys without an agent, with an unknown one, or without a chat are dropped; a chat id holding "|"
  // stays whole (no such chat answers, so its text waits for the next passes).
  const std::string kept = "claude|" + *run.headSession + "|extra";
  json::Value outbox = {{"claude", {"a"}}, {"gpt|x", {"b"}}, {"claude|", {"c"}}, {"|x", {"d"}}, {kept, {"e"}}};
  files::atomicWrite(home.state() / "vesk-outbox.json", json::encode(outbox), 0600);
  service.start();
  EXPECT_TRUE(eventually(
      [&] {
        auto now = json::decode<Vesk::Outbox>(files::read(home.state() / "vesk-outbox.json").value_or("{}"));
        return now.size() == 1 && now.contains(kept);
      },
      std::chrono::seconds(30), std::chrono::milliseconds(200)))
      << files::read(home.state() / "vesk-outbox.json").value_or("");
  auto now = json::decode<Vesk::Outbox>(files::read(home.state() / "vesk-outbox.json").value_or("{}"));
  EXPECT_EQ(now[kept], std::vector<std::string>{"e"});
}

}  // namespace
}  // namespace tarnwick::test
