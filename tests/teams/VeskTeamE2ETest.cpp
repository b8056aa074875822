// A whole team run played by the fake agents through the real `tarnwick serve` and the real
// `tarnwick mcp`: the head plans through its tool server, the developer approves, a Codex member asks
// the phone and gets the answer in its own chat, a Claude member runs a program in its worktree and
// talks to the Codex member, and the developer's message reaches the head's chat.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/Files.hpp"
#include "base/Json.hpp"
#include "base/Process.hpp"
#include "support/Eventually.hpp"
#include "support/VeskTeam.hpp"

namespace tarnwick::test {
namespace {

namespace fs = std::filesystem;

// The head plans when it gets its instructions; each member reacts to its worker prompt; every run
// writes its chat where the service reads it.
json::Value teamScenario() {
  json::Value plan = {{"run", "{run}"},
                      {"summary", "Tests, then the toggle."},
                      {"tasks",
                       {{{"title", "Tests"}, {"agent", "codex"}, {"brief", "Write the tests."}},
                        {{"title", "Toggle"}, {"agent", "claude"}, {"brief", "Build the toggle."}}}}};
  json::Value claude = {
      {"tty", "any"},
      {"stay", false},
      {"steps", {{{"chat", "On it."}}}},
      {"when",
       {{{"text", "Your task id:"},
         {"steps",
          {{{"run", {"/bin/sh", "-c", "printf '%s %s' \"$FAKE_AGENT_TASK\" \"$FAKE_AGENT_RUN\" > member-note"}}},
           {{"mcp",
             {{"tool", "vesk_say"},
              {"arguments", {{"run", "{run}"}, {"task", "{task}"}, {"to", "t1"}, {"text", "Toggle is ready."}}}}}}}}},
        {{"text", "Run id:"}, {"steps", {{{"mcp", {{"tool", "vesk_plan"}, {"arguments", plan}}}}}}}}}};
  json::Value codex = {{"tty", "any"},
                       {"stay", false},
                       {"thread", "fresh"},
                       {"steps", {{{"chat", "Working."}}}},
                       {"when",
                        {{{"text", "Your task id:"},
                          {"steps",
                           {{{"mcp",
                              {{"tool", "vesk_ask"},
                               {"arguments",
                                {{"run", "{run}"},
                                 {"task", "{task}"},
                                 {"question", "Blue or red?"},
                                 {"options", {"Blue", "Red"}}}}}}}}}}}}};
  return {{"programs", {{"claude", claude}, {"codex", codex}}}};
}

// The members report through vesk_done once their work is written; the head merges their branches
// in its merge worktree when told every task reported, then finishes through vesk_finish.
json::Value reportScenario() {
  json::Value plan = {{"run", "{run}"},
                      {"summary", "Tests, then the toggle."},
                      {"tasks",
                       {{{"title", "Tests"}, {"agent", "codex"}, {"brief", "Write the tests."}},
                        {{"title", "Toggle"}, {"agent", "claude"}, {"brief", "Build the toggle."}}}}};
  json::Value claude = {
      {"tty", "any"},
      {"stay", false},
      {"steps", {{{"chat", "On it."}}}},
      {"when",
       {{{"text", "Any risks?"}, {"steps", {{{"sleep", 1.5}}, {{"chat", "No risks."}}}}},
        headMergesAndFinishes("Merged both."),
        {{"text", "Your task id:"}, {"steps", reportedWork("toggle.txt", "Toggle built.")}},
        {{"text", "Run id:"}, {"steps", {{{"mcp", {{"tool", "vesk_plan"}, {"arguments", plan}}}}}}}}}};
  json::Value codex = {{"tty", "any"},
                       {"stay", false},
                       {"thread", "fresh"},
                       {"steps", {{{"chat", "Working."}}}},
                       {"when", {{{"text", "Your task id:"}, {"steps", reportedWork("tests.txt", "Tests written.")}}}}};
  return {{"programs", {{"claude", claude}, {"codex", codex}}}};
}

class VeskTeamE2E : public VeskTeamFixture {
 protected:
  VeskTeamE2E() : VeskTeamFixture(teamScenario()) {}
};

TEST_F(VeskTeamE2E, TheAgentsPlayATeamRunThroughTheirToolServer) {
  json::Value body = {{"goal", "Add dark mode"}, {"project", "~/work"}, {"head", "claude"}, {"arms", {"codex"}}};
  auto started = service.client().request("POST", "/v1/vesk", json::encode(body), service.masterKey(), 60);
  ASSERT_EQ(started.status, 201) << started.body;
  const std::string id = json::decode<VeskRun>(started.body).id;

  // The head's vesk_plan, through `tarnwick mcp` started by the SDK client as Claude Code.
  ASSERT_TRUE(
      eventually([&] { return read(id).status == "review"; }, std::chrono::seconds(60), std::chrono::milliseconds(200)))
      << service.err();
  // The run reads "review" before the agent's side has logged the tool's reply.
  ASSERT_TRUE(eventually([&] { return !toolReplies("claude", "vesk_plan").empty(); }, std::chrono::seconds(30),
                         std::chrono::milliseconds(100)));
  auto planned = toolReplies("claude", "vesk_plan");
  ASSERT_EQ(planned.size(), 1u);
  EXPECT_EQ(planned[0]["text"],
            "The plan is on the developer's phone. Stop now and wait: Tarnwick will send you a message here when "
            "they approve it or ask for changes.");
  EXPECT_EQ(planned[0]["isError"], false);
  const VeskRun review = read(id);
  ASSERT_EQ(review.tasks.size(), 2u);
  EXPECT_EQ(review.tasks[0].title, "Tests");
  // The store names the notice after the head ("Claude plan ready"), as it does every Vesk notice.
  EXPECT_TRUE(eventually([&] { return itemShown("Claude plan ready", "Claude planned 2 tasks for: Add dark mode"); },
                         std::chrono::seconds(10), std::chrono::milliseconds(100)))
      << service.get("/v1/items").body;

  ASSERT_EQ(verb(id, "approve", json::Value::object()).status, 200);
  const fs::path team = home.state() / "teams" / id.substr(0, 6);

  // The Codex member asks the phone from its own thread.
  ASSERT_TRUE(eventually([&] { return !toolReplies("codex", "vesk_ask").empty(); }, std::chrono::seconds(60),
                         std::chrono::milliseconds(200)))
      << service.err();
  const json::Value asked = toolReplies("codex", "vesk_ask")[0];
  EXPECT_EQ(asked["text"],
            "Your question is on the developer's phone. End your turn now; their answer will arrive here as a "
            "message, then continue.");
  EXPECT_TRUE(eventually([&] { return itemShown("Codex needs you", "Blue or red?"); }, std::chrono::seconds(10),
                         std::chrono::milliseconds(100)))
      << service.get("/v1/items").body;
  VeskRun now = read(id);
  EXPECT_EQ(now.tasks[0].status, "asking");
  ASSERT_TRUE(now.tasks[0].sessionID);
  const std::string thread = *now.tasks[0].sessionID;
  EXPECT_NE(thread, FakeAgent::kHeadlessThread) << "a thread of its own";

  // The Claude member ran a program in its worktree with the ids of its task, then spoke to t1.
  EXPECT_TRUE(eventually([&] { return files::read(team / "t2" / "member-note").value_or("") == "t2 " + id; },
                         std::chrono::seconds(60), std::chrono::milliseconds(200)));
  ASSERT_TRUE(eventually([&] { return !toolReplies("claude", "vesk_say").empty(); }, std::chrono::seconds(60),
                         std::chrono::milliseconds(200)));
  EXPECT_EQ(toolReplies("claude", "vesk_say")[0]["text"], "Posted to the team chat.");

  // The developer answers on the phone: the answer reaches the Codex member's thread, and so does
  // what the Claude member said.
  const VeskMessage question = [&] {
    for (const auto& m : read(id).messages)
      if (m.kind == "question") return m;
    return VeskMessage{};
  }();
  ASSERT_EQ(question.kind, "question");
  auto answered = verb(id, "answer", {{"message", question.id}, {"text", "Blue"}});
  ASSERT_EQ(answered.status, 200) << answered.body;
  EXPECT_TRUE(eventually([&] { return reached("codex", thread, "Continue your task."); }, std::chrono::seconds(30),
                         std::chrono::milliseconds(200)))
      << service.err();
  EXPECT_TRUE(eventually([&] { return reached("codex", thread, "Toggle is ready."); }, std::chrono::seconds(30),
                         std::chrono::milliseconds(200)))
      << service.err();

  // The developer's message reaches the head's chat.
  ASSERT_TRUE(now.headSession);
  ASSERT_EQ(verb(id, "message", {{"text", "Keep it small."}}).status, 200);
  EXPECT_TRUE(eventually([&] { return reached("claude", *now.headSession, "Keep it small."); },
                         std::chrono::seconds(30), std::chrono::milliseconds(200)))
      << service.err();
  EXPECT_TRUE(eventually([&] { return files::read(home.state() / "vesk-outbox.json").value_or("") == "{}"; },
                         std::chrono::seconds(30), std::chrono::milliseconds(200)))
      << files::read(home.state() / "vesk-outbox.json").value_or("");
}

TEST_F(VeskTeamE2E, MembersReportTheHeadFinishesAndTheDeveloperMerges) {
  home.writeFile(".gitconfig", "[user]\n\tname = T\n\temail = t@example.com\n");
  play(reportScenario());
  json::Value body = {{"goal", "Add dark mode"}, {"project", "~/work"}, {"head", "claude"}, {"arms", {"codex"}}};
  auto started = service.client().request("POST", "/v1/vesk", json::encode(body), service.masterKey(), 60);
  ASSERT_EQ(started.status, 201) << started.body;
  const std::string id = json::decode<VeskRun>(started.body).id;
  const std::string six = id.substr(0, 6);
  ASSERT_TRUE(
      eventually([&] { return read(id).status == "review"; }, std::chrono::seconds(60), std::chrono::milliseconds(200)))
      << service.err();
  // The head's plain reply in its chat reaches the team chat once.
  ASSERT_EQ(verb(id, "message", {{"text", "Any risks?"}}).status, 200);
  auto headSaid = [&] {
    size_t n = 0;
    for (const auto& m : read(id).messages)
      if (m.from == "head" && m.kind == "text" && m.text == "No risks.") ++n;
    return n;
  };
  ASSERT_TRUE(eventually([&] { return headSaid() == 1; }, std::chrono::seconds(30), std::chrono::milliseconds(200)))
      << service.err();
  EXPECT_TRUE(read(id).headHeard);
  ASSERT_EQ(verb(id, "approve", json::Value::object()).status, 200);
  const VeskRun approved = read(id);
  ASSERT_TRUE(approved.headSession);
  ASSERT_EQ(approved.mergeBranch, std::optional<std::string>("vesk/" + six));

  // Both members report through their tool server; the head is told to merge, merges and finishes.
  ASSERT_TRUE(eventually([&] { return read(id).messages.back().kind == "result"; }, std::chrono::seconds(120),
                         std::chrono::milliseconds(250)))
      << service.err() << json::encode(read(id));
  for (const char* program : {"codex", "claude"}) {
    auto reported = toolReplies(program, "vesk_done");
    ASSERT_EQ(reported.size(), 1u) << program;
    EXPECT_EQ(reported[0]["text"], "Reported to the head. Your task is finished: stop now.") << program;
  }
  EXPECT_TRUE(reached("claude", *approved.headSession, "Every task has reported (t1 done, t2 done)"));
  ASSERT_TRUE(eventually([&] { return !toolReplies("claude", "vesk_finish").empty(); }, std::chrono::seconds(30),
                         std::chrono::milliseconds(200)));
  auto finished = toolReplies("claude", "vesk_finish");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0]["text"], "The result is on the developer's phone. You're done.");
  const VeskRun done = read(id);
  EXPECT_EQ(done.tasks[0].status, "done");
  EXPECT_EQ(done.tasks[1].status, "done");
  EXPECT_EQ(done.tasks[0].changed, std::optional<std::vector<std::string>>({"tests.txt"}));
  bool merging = false;
  for (const auto& m : done.messages)
    if (m.kind == "event" && m.text == "All arms reported. Reviewing and merging.") merging = true;
  EXPECT_TRUE(merging);
  EXPECT_EQ(done.messages.back().kind, "result");
  EXPECT_EQ(done.messages.back().text, "Merged both.");
  EXPECT_FALSE(fs::exists(home.state() / "teams" / six)) << "worktrees tidied";
  EXPECT_EQ(headSaid(), 1u);

  // The developer merges the result from the phone.
  auto merged = verb(id, "merge", json::Value::object());
  ASSERT_EQ(merged.status, 200) << merged.body;
  const VeskRun after = json::decode<VeskRun>(merged.body);
  EXPECT_EQ(after.mergedInto, std::optional<std::string>("main"));
  EXPECT_EQ(after.messages.back().text, "Merged vesk/" + six + " into main. Nothing was pushed.");
  auto log = process::run("/usr/bin/git", {"-C", repo.string(), "log", "--format=%s", "main"});
  EXPECT_TRUE(log.output.starts_with("Merge Vesk: Add dark mode\n")) << log.output;
  EXPECT_NE(log.output.find("Tests (Vesk t1, Codex)"), std::string::npos) << log.output;
  EXPECT_NE(log.output.find("Toggle (Vesk t2, Claude)"), std::string::npos) << log.output;
  EXPECT_EQ(files::read(repo / "tests.txt").value_or(""), "work\n");
  EXPECT_EQ(files::read(repo / "toggle.txt").value_or(""), "work\n");
  EXPECT_EQ(verb(id, "merge", json::Value::object()).status, 400) << "merged once";
}

}  // namespace
}  // namespace tarnwick::test
