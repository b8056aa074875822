// A chat's slash commands through the real `tarnwick serve` over HTTP: the menus, refused commands,
// chat commands typed into the chat, and reports from the agents' programs (the fakes in the home's
// ~/.local/bin, which log their arguments, environment and folder), from a live terminal's panel and
// from the chat's own transcript.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/Files.hpp"
#include "base/Json.hpp"
#include "chats/LiveTerminals.hpp"
#include "support/FakeAgent.hpp"
#include "support/FakeTerminal.hpp"
#include "support/Service.hpp"
#include "tools/SessionCommands.hpp"
#include "transcripts/AgentCommand.hpp"

namespace tarnwick::test {
namespace {

namespace fs = std::filesystem;

const std::string kCommandsChat = "7c1e4a2b-0000-4000-8000-0000000000d1";

const std::string kUsageScreen =
    "\x1b[1m Settings:\x1b[0m  Status   Config   Usage\n\n Session\n Total cost: $9.99\n\n Current session\n"
    " \u2588\u2588\u2588\u2588\u2588\u258C           11% used\n Resets 5pm (UTC)\n\n Esc to cancel\n";
const json::Value kUsageBars =
    json::Value::array({{{"label", "Current session"}, {"percent", 11}, {"resets", "Resets 5pm (UTC)"}}});

class SlashCommandsE2E : public ::testing::Test {
 protected:
  SlashCommandsE2E() {
    fs::create_directories(project);
    FakeAgent::installAll(home.path());
  }

  // A Claude chat in the project: a prompt and, 30 seconds later, a reply of a million tokens each way.
  void claudeChat() {
    json::Value asked = {{"type", "user"},
                         {"cwd", project.string()},
                         {"sessionId", kCommandsChat},
                         {"timestamp", "2026-12-16T10:00:00.000Z"},
                         {"message", {{"role", "user"}, {"content", "fix the cart"}}}};
    json::Value answered = {{"type", "assistant"},
                            {"cwd", project.string()},
                            {"sessionId", kCommandsChat},
                            {"timestamp", "2026-12-16T10:00:30.000Z"},
                            {"message",
                             {{"id", "msg_1"},
                              {"model", "claude-sonnet-4"},
                              {"role", "assistant"},
                              {"stop_reason", "end_turn"},
                              {"usage", {{"input_tokens", 1'000'000}, {"output_tokens", 1'000'000}}},
                              {"content", json::Value::array({{{"type", "text"}, {"text", "Done."}}})}}}};
    home.writeFile(".claude/projects/-project/" + kCommandsChat + ".jsonl",
                   json::encode(asked) + "\n" + json::encode(answered) + "\n");
  }
  // A live terminal whose record names the chat, served by this test at its socket.
  std::unique_ptr<FakeTerminal> terminal(const std::string& answer) {
    const int32_t me = static_cast<int32_t>(::getpid());
    fs::path socket = home.state() / "live" / (std::to_string(me) + ".sock");
    auto served = std::make_unique<FakeTerminal>(socket, answer);
    LiveRecord record;
    record.pid = me;
    record.agent = "claude";
    record.cwd = project.string();
    record.startedAt = Clock::system()->now();
    record.sessionID = kCommandsChat;
    record.socket = socket.string();
    home.writeFile(".tarnwick/live/" + std::to_string(me) + ".json", json::encode(record));
    return served;
  }

  Reply command(const std::string& agent, const std::string& id, const std::string& body) {
    return service.post("/v1/sessions/" + agent + "/" + id + "/command", body);
  }
  Reply command(const std::string& agent, const json::Value& body) {
    return command(agent, kCommandsChat, json::encode(body));
  }
  // Every program run so far, after a moment for one that should not be there to show.
  std::vector<json::Value> runsAfterAMoment() const {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return FakeAgent::work(home.path());
  }
  static std::vector<std::string> args(const json::Value& run) {
    std::vector<std::string> out;
    for (const auto& a : run["args"]) out.push_back(a.get<std::string>());
    return out;
  }

  TempHome home;
  fs::path project = home.path() / "project";
  Service service{home};
};

TEST_F(SlashCommandsE2E, EachAgentHasItsOwnMenu) {
  service.start();
  const std::pair<const char*, const char*> golden[] = {
      {"claude",
       R"({"commands":[{"detail":"How much of your plan this account has used, and when it resets","kind":"report","name":"\/usage","title":"Plan usage"},{"detail":"How full this chat's memory is, by part","kind":"report","name":"\/context","title":"Context window"},{"detail":"Summarize the chat so far to free up context","kind":"chat","name":"\/compact","title":"Compact"},{"detail":"Switch the model this chat uses","kind":"chat","name":"\/model","options":["opus","sonnet","haiku"],"title":"Model"},{"detail":"How hard it thinks before answering","kind":"chat","name":"\/effort","options":["low","medium","high"],"title":"Effort"},{"detail":"Start over in this chat with an empty context","kind":"chat","name":"\/clear","title":"Clear"}]})"},
      {"codex",
       R"({"commands":[{"detail":"Plan usage and when it resets","kind":"report","name":"\/status","title":"Status"},{"detail":"Summarize the chat so far to free up context","kind":"chat","name":"\/compact","title":"Compact"}]})"},
      {"cursor",
       R"({"commands":[{"detail":"Which Cursor account is signed in","kind":"report","name":"\/status","title":"Account"},{"detail":"The models this Cursor account can use","kind":"report","name":"\/models","title":"Models"}]})"},
      {"gemini",
       R"({"commands":[{"detail":"The models Antigravity can use","kind":"report","name":"\/models","title":"Models"}]})"},
      {"script", R"({"commands":[]})"},
  };
  for (const auto& [agent, body] : golden) {
    // The chat plays no part: no such chat, any id.
    auto r = service.get(std::string("/v1/sessions/") + agent + "/no-such-chat/commands");
    EXPECT_EQ(r.status, 200) << agent;
    EXPECT_EQ(r.body, body) << agent;
  }
  EXPECT_EQ(service.get("/v1/sessions/bard/" + kCommandsChat + "/commands").status, 404);
  EXPECT_EQ(service.get("/v1/sessions/Claude/" + kCommandsChat + "/commands").status, 404);
  EXPECT_EQ(service.post("/v1/sessions/claude/" + kCommandsChat + "/commands", "{}").status, 404);
  EXPECT_EQ(service.get("/v1/sessions/claude/" + kCommandsChat + "/command").status, 404);
}

TEST_F(SlashCommandsE2E, ARefusedCommandRunsAndTypesNothing) {
  claudeChat();
  auto shell = terminal(R"({"ok":true})");
  service.start();
  const std::pair<const char*, std::string> refused[] = {
      {"script", R"({"name":"/usage"})"},
      {"claude", R"({"name":"/model","argument":"Opus"})"},
      {"claude", R"({"name":"/model","argument":"opus "})"},
      {"claude", R"({"name":"/model","argument":""})"},
      {"claude", R"({"name":"/compact","argument":"now"})"},
      {"claude", R"({"name":"/usage","argument":""})"},
      {"claude", R"({"name":"/Usage"})"},
      {"codex", R"({"name":"/usage"})"},
      {"gemini", R"({"name":"/status"})"},
      {"claude", R"({"argument":"opus"})"},
      {"claude", R"({"name":5})"},
      {"claude", "not json"},
  };
  for (const auto& [agent, body] : refused) {
    auto r = command(agent, kCommandsChat, body);
    EXPECT_EQ(r.status, 400) << agent << " " << body;
    EXPECT_EQ(r.body, R"({"error":"bad_request"})") << agent << " " << body;
  }
  EXPECT_TRUE(shell->requests().empty());
  EXPECT_TRUE(runsAfterAMoment().empty());
}

// Chat commands, and "/context" while the chat runs in a live terminal, are typed into the chat.
TEST_F(SlashCommandsE2E, ChatCommandsAreTypedIntoTheChat) {
  claudeChat();
  auto shell = terminal(R"({"ok":true})");
  service.start();
  const std::pair<json::Value, const char*> typed[] = {
      {{{"name", "/model"}, {"argument", "opus"}}, "/model opus"},
      {{{"name", "/compact"}}, "/compact"},
      {{{"name", "/effort"}, {"argument", "high"}}, "/effort high"},
      {{{"name", "/context"}}, "/context"},
  };
  // What was typed into the terminal (its other questions, such as the feed's, aside).
  auto typedTexts = [&] {
    std::vector<std::string> out;
    for (const auto& request : shell->requests()) {
      auto v = json::tryParse(request).value_or(json::Value());
      if (v.is_object() && v.contains("text")) out.push_back(v["text"].get<std::string>());
    }
    return out;
  };
  std::vector<std::string> texts;
  for (const auto& [body, text] : typed) {
    auto r = command("claude", body);
    EXPECT_EQ(r.status, 200) << text << ": " << r.body;
    EXPECT_EQ(r.body, R"({"sent":true})") << text;
    texts.push_back(text);
    EXPECT_EQ(typedTexts(), texts);
  }
  EXPECT_TRUE(runsAfterAMoment().empty()) << "no program ran beside the terminal";
}

TEST_F(SlashCommandsE2E, ReportsOfCursorAntigravityAndCodex) {
  // Cursor's other program name only; a report on standard error, in colour, with a failing status.
  fs::remove(FakeAgent::bin(home.path()) / "cursor-agent");
  FakeAgent::answer(home.path(), "agent", {"status"}, "", 3, 0, "\x1b[1mSigned in\x1b[0m as dev@example.com  \n");
  FakeAgent::answer(home.path(), "agy", {"models"}, "\x1b[2J\x1b[0m\n \x1b[?25l \n");
  service.start();

  auto r = command("cursor", {{"name", "/status"}});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"output":"Signed in as dev@example.com","sent":false})");
  auto runs = FakeAgent::work(home.path());
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["program"], "agent");
  EXPECT_EQ(args(runs[0]), std::vector<std::string>{"status"});
  EXPECT_EQ(runs[0]["cwd"], home.path().string());
  EXPECT_EQ(runs[0]["env"]["HOME"], home.path().string());
  EXPECT_EQ(runs[0]["env"]["PATH"], SessionCommands::cliPath(home.path()));
  EXPECT_EQ(runs[0]["environment"].value("NO_COLOR", ""), "1");
  EXPECT_EQ(runs[0]["stdin"], "") << "standard input is the null device";

  // Only escape sequences and blank lines: no answer.
  r = command("gemini", {{"name", "/models"}});
  EXPECT_EQ(r.status, 422) << r.body;
  EXPECT_EQ(r.json(),
            (json::Value{{"error", "start_failed"}, {"message", "Antigravity didn't answer. Try again in a moment."}}));
  // Without the program.
  fs::remove(FakeAgent::bin(home.path()) / "agy");
  r = command("gemini", {{"name", "/models"}});
  EXPECT_EQ(r.status, 404) << r.body;
  EXPECT_EQ(r.json(), (json::Value{{"error", "not_found"}}));

  // Codex answers from its meters, which have nothing yet.
  r = command("codex", {{"name", "/status"}});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json(), (json::Value{{"output", "Codex hasn't reported its usage yet. It does after its next reply."},
                                   {"sent", false}}));
  EXPECT_EQ(FakeAgent::work(home.path()).size(), 2u) << "Codex's program never runs for it";
}

TEST_F(SlashCommandsE2E, ClaudesContextRunsInTheChatsFolderAndABadIDRunsNothing) {
  claudeChat();
  const std::vector<std::string> asked = {"-p", "/context", "--no-session-persistence", "--resume", kCommandsChat};
  FakeAgent::answer(home.path(), "claude", asked, "\x1b[1mContext\x1b[0m 24k/200k tokens\n");
  service.start();

  // An id that would read as an option, or that is no chat id at all, never reaches the program.
  for (const char* id : {"--resume-me", "-abcdefgh", "short"}) {
    auto r = command("claude", id, R"({"name":"/context"})");
    EXPECT_EQ(r.status, 404) << id << ": " << r.body;
    r = command("claude", id, R"({"name":"/usage"})");
    EXPECT_EQ(r.status, 404) << id << ": " << r.body;
  }
  EXPECT_TRUE(runsAfterAMoment().empty());

  auto r = command("claude", {{"name", "/context"}});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json(), (json::Value{{"output", "Context 24k/200k tokens"}, {"sent", false}}));
  auto runs = FakeAgent::work(home.path());
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(args(runs[0]), asked);
  EXPECT_EQ(runs[0]["cwd"], project.string());
  EXPECT_EQ(runs[0]["env"]["PATH"], SessionCommands::claudePath(home.path()));
  EXPECT_FALSE(runs[0]["env"].contains("CLAUDE_CONFIG_DIR"));
}

TEST_F(SlashCommandsE2E, ClaudesUsageFromItsTerminalElseFromTheProgramWithTheChatsTotals) {
  claudeChat();
  auto shell = terminal(json::encode(json::Value{{"panel", kUsageScreen}}));
  const std::vector<std::string> asked = {"-p", "/usage", "--no-session-persistence"};
  FakeAgent::answer(home.path(), "claude", asked, kUsageScreen);
  service.start();

  auto r = command("claude", {{"name", "/usage"}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto got = r.json();
  EXPECT_EQ(got["sent"], false);
  EXPECT_EQ(got["output"], AgentCommand::plain(kUsageScreen));
  EXPECT_EQ(got["usage"]["sessionTitle"], "This session (since the chat opened in Terminal)");
  EXPECT_EQ(got["usage"]["session"], (json::Value::array({{{"label", "Total cost"}, {"value", "$9.99"}}})));
  EXPECT_EQ(got["usage"]["bars"], kUsageBars);
  ASSERT_EQ(shell->requests().size(), 1u);
  EXPECT_EQ(json::tryParse(shell->requests()[0]).value_or(json::Value()), (json::Value{{"panel", "/usage"}}));
  EXPECT_TRUE(runsAfterAMoment().empty());

  // A terminal that shows a permission prompt refuses the panel: the program answers, and the
  // session block is the chat's own totals.
  shell->answer(R"({"error":"permission"})");
  r = command("claude", {{"name", "/usage"}});
  ASSERT_EQ(r.status, 200) << r.body;
  got = r.json();
  EXPECT_EQ(got["output"], AgentCommand::plain(kUsageScreen));
  EXPECT_EQ(got["usage"]["sessionTitle"], "This chat");
  EXPECT_EQ(got["usage"]["bars"], kUsageBars);
  EXPECT_EQ(got["usage"]["session"],
            (json::Value::array(
                {{{"label", "Total cost"}, {"value", "$18.00 (estimated at API prices)"}},
                 {{"label", "Total duration (wall)"}, {"value", "0m 30s"}},
                 {{"label", "Total code changes"}, {"value", "0 lines added, 0 lines removed"}},
                 {{"label", "Usage by model"}, {"value", ""}},
                 {{"label", "claude-sonnet-4"}, {"value", "1.0m input, 1.0m output, 0 cache read, 0 cache write"}},
                 {{"label", "Requests"}, {"value", "1"}}})));
  auto runs = FakeAgent::work(home.path());
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(args(runs[0]), asked);
  EXPECT_EQ(runs[0]["cwd"], (home.state() / "commands").string());
}

}  // namespace
}  // namespace tarnwick::test
