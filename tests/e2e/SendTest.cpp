// Acting on a chat through the real `tarnwick serve` over HTTP: a message (its checks, its receipt,
// the live terminal, the background and busy checks, the headless run), answering a terminal's
// numbered question from a phone and from the Mac, and stopping a turn. The agents are the fakes in
// the home's ~/.local/bin; live terminals are control sockets served by the test, or the real
// wrapper in tmux.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/Base64.hpp"
#include "base/Files.hpp"
#include "base/Json.hpp"
#include "base/Text.hpp"
#include "base/Uuid.hpp"
#include "chats/LiveTerminals.hpp"
#include "core/Credentials.hpp"
#include "e2e/LiveHarness.hpp"
#include "support/Eventually.hpp"
#include "support/FakeAgent.hpp"
#include "support/FakeTerminal.hpp"
#include "support/Images.hpp"
#include "support/JsonStrings.hpp"
#include "support/ScopedEnv.hpp"
#include "support/Service.hpp"

namespace tarnwick::test {
namespace {

namespace fs = std::filesystem;

const std::string kClaudeChat = "7c1e4a2b-0000-4000-8000-000000000001";
const std::string kOther = "7c1e4a2b-0000-4000-8000-000000000002";
const std::string kCodexChat = "0191a1b2-c3d4-7e5f-8a9b-0000000000c1";
const std::string kAgyChat = "6b2e1d3f-0000-4000-8000-0000000000a9";
const std::string kRequest = "3f2a1b0c-9d8e-4f7a-8b6c-5d4e3f2a1b0c";
const std::string kTerminalGone =
    "Tarnwick couldn't reach this session's terminal. Check it on your Mac before sending again. No second agent "
    "was started.";

class SendE2E : public ::testing::Test {
 protected:
  SendE2E() {
    fs::create_directories(project);
    FakeAgent::installAll(home.path());
  }

  std::string at(double age) const { return Clock::system()->now().addingSeconds(-age).iso(); }

  // A Claude chat in the project: a prompt `age` seconds old, answered unless `working`.
  void claudeChat(const std::string& id, double age = 3600, bool working = false) {
    json::Value asked = {{"type", "user"},
                         {"cwd", project.string()},
                         {"sessionId", id},
                         {"timestamp", at(age)},
                         {"message", {{"role", "user"}, {"content", "fix the cart"}}}};
    json::Value answered = {{"type", "assistant"},
                            {"cwd", project.string()},
                            {"sessionId", id},
                            {"timestamp", at(age)},
                            {"message",
                             {{"role", "assistant"},
                              {"stop_reason", "end_turn"},
                              {"content", json::Value::array({{{"type", "text"}, {"text", "Done."}}})}}}};
    std::string bytes = json::encode(asked) + "\n";
    if (!working) bytes += json::encode(answered) + "\n";
    home.writeFile(".claude/projects/-project/" + id + ".jsonl", bytes);
  }
  void codexChat(const std::string& id) {
    json::Value meta = {{"timestamp", at(3600)},
                        {"type", "session_meta"},
                        {"payload", {{"id", id}, {"cwd", project.string()}, {"originator", "codex_cli_rs"}}}};
    json::Value said = {{"timestamp", at(3600)},
                        {"type", "response_item"},
                        {"payload",
                         {{"type", "message"},
                          {"role", "user"},
                          {"content", json::Value::array({{{"type", "input_text"}, {"text", "add the endpoint"}}})}}}};
    json::Value ended = {{"timestamp", at(3600)}, {"type", "event_msg"}, {"payload", {{"type", "task_complete"}}}};
    home.writeFile(".codex/sessions/2026/12/01/rollout-2026-12-01T10-00-00-" + id + ".jsonl",
                   json::encode(meta) + "\n" + json::encode(said) + "\n" + json::encode(ended) + "\n");
  }
  void agyChat(const std::string& id, const std::string& status) {
    json::Value line = {{"step_index", 0},
                        {"source", "USER_EXPLICIT"},
                        {"type", "USER_INPUT"},
                        {"status", status},
                        {"content", "<USER_REQUEST>\ntidy the styles\n</USER_REQUEST>"},
                        {"created_at", at(1)}};
    home.writeFile(".gemini/antigravity-cli/brain/" + id + "/.system_generated/logs/transcript.jsonl",
                   json::encode(line) + "\n");
    json::Value workspace = {{"conversationId", id}, {"workspace", "file://" + project.string()}};
    home.writeFile(".gemini/antigravity-cli/history.jsonl", json::encode(workspace) + "\n");
  }

  // A live terminal whose record names `chat` (Claude settles by the record alone), served by this
  // test at its socket. Its pid is this test's, which runs for as long as the test does.
  std::unique_ptr<FakeTerminal> terminal(const std::string& chat, const std::string& answer = R"({"ok":true})") {
    const int32_t me = static_cast<int32_t>(::getpid());
    fs::path socket = home.state() / "live" / (std::to_string(me) + ".sock");
    auto served = std::make_unique<FakeTerminal>(socket, answer);
    liveRecord(chat, socket);
    return served;
  }
  void liveRecord(const std::string& chat, const fs::path& socket) {
    const int32_t me = static_cast<int32_t>(::getpid());
    LiveRecord record;
    record.pid = me;
    record.agent = "claude";
    record.cwd = project.string();
    record.startedAt = Clock::system()->now();
    record.sessionID = chat;
    record.socket = socket.string();
    home.writeFile(".tarnwick/live/" + std::to_string(me) + ".json", json::encode(record));
  }

  Reply prompt(const std::string& chat, const json::Value& body, const std::string& agent = "claude") {
    return service.post("/v1/sessions/" + agent + "/" + chat + "/prompt", json::encode(body));
  }
  // The headless runs of an agent's program so far (the background check is no run).
  std::vector<json::Value> runs(const std::string& program = "claude") const {
    std::vector<json::Value> out;
    for (auto& run : FakeAgent::work(home.path())) {
      auto args = stringsOrJson(run["args"]);
      if (run.value("program", "") == program && !(args.size() == 2 && args[0] == "agents")) out.push_back(run);
    }
    return out;
  }
  // The runs once there are `n` of them (the program logs itself a moment after it starts), or after
  // ten seconds; then a moment more, so a run that should not be there has had its time to show.
  std::vector<json::Value> runsOnce(size_t n, const std::string& program = "claude") const {
    test::eventually([&] { return runs(program).size() >= n; }, std::chrono::seconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return runs(program);
  }
  // The runs after a moment, for checks that nothing (more) ran.
  std::vector<json::Value> runsAfterAMoment(const std::string& program = "claude") const {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return runs(program);
  }
  // Waits (up to ten seconds) until the service has seen a chat's headless run end, so the next
  // message is not refused as busy only because the last run was still being reaped.
  bool untilIdle(const std::string& chat, const std::string& agent = "claude") {
    return test::eventually(
        [&] {
          auto r = service.get("/v1/sessions/" + agent + "/" + chat);
          return r.status == 200 && r.json().value("sending", true) == false;
        },
        std::chrono::seconds(10));
  }
  size_t backgroundChecks() const {
    size_t n = 0;
    for (auto& run : FakeAgent::log(home.path()))
      if (stringsOrJson(run["args"]) == std::vector<std::string>{"agents", "--json"}) ++n;
    return n;
  }
  fs::path receipt(const std::string& request) const { return home.state() / "chat-receipts" / (request + ".json"); }
  static std::string error(const Reply& r) { return r.json().value("error", ""); }
  // `claude agents --json` answers `output` after `sleep` seconds.
  void background(const std::string& output, double sleep = 0) {
    FakeAgent::answer(home.path(), "claude", {"agents", "--json"}, output, 0, sleep);
  }

  TempHome home;
  fs::path project = home.path() / "project";
  Service service{home};
};

// --- the message route -------------------------------------------------------------------------------

TEST_F(SendE2E, BadMessagesAreRefusedWithNothingTouched) {
  claudeChat(kClaudeChat);
  service.start();
  const std::string target = "/v1/sessions/claude/" + kClaudeChat + "/prompt";
  std::vector<std::string> five;
  for (int i = 0; i < 5; ++i) five.push_back(uuid::make());
  std::string accents;
  for (int i = 0; i < 32'001; ++i) accents += "\xC3\xA9";
  struct Case {
    const char* name;
    std::string target;
    std::string body;
    int status;
  };
  const Case cases[] = {
      {"not JSON", target, "{text: hello", 400},
      {"no text", target, R"({"fork":false})", 400},
      {"text of the wrong type", target, R"({"text":5})", 400},
      {"only white space, no images", target, R"({"text":" \n\t "})", 400},
      {"32,001 characters", target, json::encode(json::Value{{"text", std::string(32'001, 'a')}}), 400},
      {"32,001 characters of two bytes each", target, json::encode(json::Value{{"text", accents}}), 400},
      {"five images", target, json::encode(json::Value{{"text", "look"}, {"imageIDs", five}}), 400},
      {"a request id that is no UUID", target, R"({"text":"hello","requestID":"request-1"})", 400},
      {"a chat without a transcript", "/v1/sessions/claude/" + kOther + "/prompt", R"({"text":"hello"})", 400},
      {"an agent that is no wire name", "/v1/sessions/bard/" + kClaudeChat + "/prompt", R"({"text":"hello"})", 404},
      {"an agent in capitals", "/v1/sessions/Claude/" + kClaudeChat + "/prompt", R"({"text":"hello"})", 404},
  };
  for (const auto& c : cases) {
    auto r = service.post(c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (c.status == 400) {
      EXPECT_EQ(r.body, R"({"error":"bad_request"})") << c.name;
    }
  }
  EXPECT_EQ(service.get(target).status, 404);
  EXPECT_TRUE(runsAfterAMoment().empty());
  EXPECT_EQ(backgroundChecks(), 0u);
  EXPECT_FALSE(fs::exists(home.state() / "chat-receipts"));
  EXPECT_FALSE(fs::exists(home.state() / "live-sent.log"));
}

TEST_F(SendE2E, AMessageRunsTheAgentHeadlessOnceForItsRequest) {
  claudeChat(kClaudeChat);
  service.start();
  const std::string message = std::string(31'999, 'a') + "\xC3\xA9";  // 32,000 characters: the most there may be
  auto r = prompt(kClaudeChat, {{"text", "  " + message + "\n"}, {"requestID", kRequest}, {"model", "opus"}});
  ASSERT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(r.body, R"({"ok":true})");
  auto ran = runsOnce(1);
  ASSERT_EQ(ran.size(), 1u);
  auto args = stringsOrJson(ran[0]["args"]);
  ASSERT_GE(args.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 4),
            (std::vector<std::string>{"--resume", kClaudeChat, "--model", "opus"}));
  EXPECT_EQ(ran[0].value("cwd", ""), project.string());
  EXPECT_EQ(backgroundChecks(), 1u);
  // The receipt is the request's fingerprint: the chat, the trimmed text and the images.
  EXPECT_EQ(files::read(receipt(kRequest)).value_or(""),
            Credentials::hash("claude|" + kClaudeChat + "|" + message + "|"));

  // The same request again: accepted, nothing runs again.
  r = prompt(kClaudeChat, {{"text", message}, {"requestID", kRequest}});
  EXPECT_EQ(r.status, 202) << r.body;
  // Another message, or the same one to another chat, under that request id: refused.
  r = prompt(kClaudeChat, {{"text", "something else"}, {"requestID", kRequest}});
  EXPECT_EQ(r.status, 400) << r.body;
  claudeChat(kOther);
  r = prompt(kOther, {{"text", message}, {"requestID", kRequest}});
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(runsAfterAMoment().size(), 1u);
}

TEST_F(SendE2E, AClaudeForkAnswersItsCopyAndASideQuestionHidesIt) {
  claudeChat(kClaudeChat);
  service.start();
  auto r = prompt(kClaudeChat, {{"text", "try another way"}, {"fork", true}, {"side", true}, {"requestID", kRequest}});
  ASSERT_EQ(r.status, 202) << r.body;
  const std::string copy = r.json().value("sessionID", "");
  EXPECT_TRUE(uuid::isValid(copy)) << r.body;
  EXPECT_EQ(copy, text::asciiLower(copy));
  auto ran = runsOnce(1);
  ASSERT_EQ(ran.size(), 1u);
  auto args = stringsOrJson(ran[0]["args"]);
  ASSERT_GE(args.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 5),
            (std::vector<std::string>{"--resume", kClaudeChat, "--fork-session", "--session-id", copy}));
  // A fork never asks whether the chat runs in the background.
  EXPECT_EQ(backgroundChecks(), 0u);
  auto hidden = json::tryParse(files::read(home.state() / "hidden-chats.json").value_or("[]"));
  ASSERT_TRUE(hidden);
  EXPECT_NE(json::encode(*hidden).find("claude|" + copy), std::string::npos) << json::encode(*hidden);

  // Each fork makes a new copy, so the same request again is another message: refused.
  r = prompt(kClaudeChat, {{"text", "try another way"}, {"fork", true}, {"requestID", kRequest}});
  EXPECT_EQ(r.status, 400) << r.body;
  // Side without fork makes no copy and hides nothing.
  r = prompt(kClaudeChat, {{"text", "and a plain one"}, {"side", true}});
  EXPECT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(r.body, R"({"ok":true})");
  EXPECT_EQ(runsOnce(2).size(), 2u);
}

// --- the checks before a headless run ------------------------------------------------------------

TEST_F(SendE2E, ABackgroundOrWorkingChatIsBusy) {
  claudeChat(kClaudeChat);
  claudeChat(kOther, 5, true);
  service.start();
  // Still answering its last prompt.
  auto r = prompt(kOther, {{"text", "hello"}});
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(error(r), "busy");

  // Claude lists the chat as a background agent; the check's own noise around it changes nothing.
  background(json::encode(json::Value::array({{{"sessionId", kOther}, {"kind", "interactive"}},
                                              {{"sessionId", kClaudeChat}, {"kind", "background"}, {"pid", 7}}})));
  r = prompt(kClaudeChat, {{"text", "hello"}, {"requestID", kRequest}});
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(error(r), "background_session");
  EXPECT_FALSE(fs::exists(receipt(kRequest)));

  // Listed, but not in the background; or an answer that is no list of objects: headless.
  for (const std::string& answer :
       {json::encode(json::Value::array({{{"sessionId", kClaudeChat}, {"kind", "interactive"}}})),
        std::string(R"([{"sessionId":")" + kClaudeChat + R"(","kind":"background"}, 3])"), std::string("not json")}) {
    background(answer);
    r = prompt(kClaudeChat, {{"text", "hello " + answer}});
    EXPECT_EQ(r.status, 202) << answer << ": " << r.body;
    EXPECT_TRUE(untilIdle(kClaudeChat)) << answer;
  }
  EXPECT_EQ(runsOnce(3).size(), 3u);
}

TEST_F(SendE2E, TheBackgroundCheckIsBoundedAndReadsALongListWhileItRuns) {
  claudeChat(kClaudeChat);
  service.start();
  // A list far longer than a pipe holds, with the chat at its end: read while the program writes it.
  json::Value many = json::Value::array();
  for (int i = 0; i < 2000; ++i) many.push_back({{"sessionId", uuid::make()}, {"kind", "interactive"}, {"pad", "xx"}});
  many.push_back({{"sessionId", kClaudeChat}, {"kind", "background"}});
  const std::string list = json::encode(many);
  ASSERT_GT(list.size(), 64u * 1024);
  background(list);
  auto r = prompt(kClaudeChat, {{"text", "hello"}});
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(error(r), "background_session");
  EXPECT_LT(r.seconds, 3.5);

  // A check that hangs is given up after four seconds, and the message goes headless.
  background(list, 30);
  r = prompt(kClaudeChat, {{"text", "hello"}});
  EXPECT_EQ(r.status, 202) << r.body;
  EXPECT_GE(r.seconds, 3.9);
  EXPECT_LT(r.seconds, 8);
  EXPECT_EQ(runsOnce(1).size(), 1u);
}

TEST_F(SendE2E, OtherAgentsTakeTheirOwnRoads) {
  codexChat(kCodexChat);
  agyChat(kAgyChat, "DONE");
  service.start();

  // Codex: no background check; the run resumes the chat.
  auto r = prompt(kCodexChat, {{"text", "and the tests"}}, "codex");
  ASSERT_EQ(r.status, 202) << r.body;
  auto codex = runsOnce(1, "codex");
  ASSERT_EQ(codex.size(), 1u);
  auto args = stringsOrJson(codex[0]["args"]);
  ASSERT_GE(args.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 3),
            (std::vector<std::string>{"exec", "resume", kCodexChat}));
  EXPECT_EQ(backgroundChecks(), 0u);

  // Antigravity: fork makes no copy; the conversation goes on in its own folder.
  r = prompt(kAgyChat, {{"text", "-v and more"}, {"fork", true}, {"model", "fast"}, {"requestID", kRequest}}, "gemini");
  ASSERT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(r.body, R"({"ok":true})");
  auto agy = runsOnce(1, "agy");
  ASSERT_EQ(agy.size(), 1u);
  EXPECT_EQ(stringsOrJson(agy[0]["args"]), (std::vector<std::string>{"--conversation", kAgyChat, "--model", "fast",
                                                                     "-p", " -v and more", "--output-format", "text"}));
  EXPECT_EQ(agy[0].value("cwd", ""), project.string());
  EXPECT_EQ(files::read(receipt(kRequest)).value_or(""), Credentials::hash("gemini|" + kAgyChat + "|-v and more|"));

  // A conversation still running is busy.
  agyChat(kAgyChat, "RUNNING");
  r = prompt(kAgyChat, {{"text", "again"}}, "gemini");
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(error(r), "busy");

  // A developer-defined agent's chats have UUIDs: any other id names none.
  r = prompt("my-agent-1", {{"text", "hello"}}, "script");
  EXPECT_EQ(r.status, 404) << r.body;
  EXPECT_EQ(error(r), "not_found");
  EXPECT_EQ(runsAfterAMoment("agy").size(), 1u);
}

TEST_F(SendE2E, ACodexForkAnswersTheNewThreadAndARepeatTheSame) {
  codexChat(kCodexChat);
  ScopedEnv scenario{"FAKE_AGENT_SCENARIO", "codex-exec"};
  service.start();
  const std::string thread = "0199c0de-7a1e-4b2c-9d3e-5f6a7b8c9d0e";  // the fake's new thread

  auto r = prompt(kCodexChat, {{"text", "try it another way"}, {"fork", true}, {"requestID", kRequest}}, "codex");
  ASSERT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(r.body, R"({"ok":true,"sessionID":")" + thread + R"("})");
  auto codex = runsOnce(1, "codex");
  ASSERT_EQ(codex.size(), 1u);
  auto args = stringsOrJson(codex[0]["args"]);
  ASSERT_GE(args.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 3),
            (std::vector<std::string>{"exec", "fork", kCodexChat}));
  EXPECT_EQ(files::read(receipt(kRequest)).value_or(""),
            Credentials::hash("fork|codex|" + kCodexChat + "|try it another way|") + "\n" + thread);

  // The same request again names the same copy and runs nothing.
  r = prompt(kCodexChat, {{"text", "try it another way"}, {"fork", true}, {"requestID", kRequest}}, "codex");
  ASSERT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(r.json().value("sessionID", ""), thread);
  EXPECT_EQ(runsAfterAMoment("codex").size(), 1u);
}

// --- live terminals ----------------------------------------------------------------------------------

TEST_F(SendE2E, ALiveTerminalGetsTheMessageAndNothingElseRuns) {
  claudeChat(kClaudeChat);
  auto shell = terminal(kClaudeChat);
  std::string png = magick({"-size", "3x2", "xc:red", (home.path() / "a.png").string()});
  service.start();
  const std::string image = uuid::make();
  auto up =
      service.post("/v1/chat-images",
                   json::encode(json::Value{{"id", image}, {"mimeType", "image/png"}, {"data", base64::encode(png)}}));
  ASSERT_EQ(up.status, 200) << up.body;

  auto r = prompt(kClaudeChat, {{"text", "  look at the cart  \n"}, {"requestID", kRequest}});
  ASSERT_EQ(r.status, 202) << r.body;
  // Only white space with an image: the standing request and the image's path.
  r = prompt(kClaudeChat, {{"text", " \n "}, {"imageIDs", json::Value::array({image})}});
  ASSERT_EQ(r.status, 202) << r.body;
  auto asked = shell->requests();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(json::tryParse(asked[0]).value_or(json::Value()), (json::Value{{"text", "look at the cart"}}));
  EXPECT_EQ(json::tryParse(asked[1]).value_or(json::Value()),
            (json::Value{{"text", "Please look at these images.\n" +
                                      (home.state() / "chat-media" / (image + ".png")).string()}}));
  // Counted, receipted, and no agent started beside the terminal.
  auto counted = files::read(home.state() / "live-sent.log").value_or("");
  EXPECT_EQ(std::count(counted.begin(), counted.end(), '\n'), 2) << counted;
  EXPECT_EQ(files::read(receipt(kRequest)).value_or(""),
            Credentials::hash("claude|" + kClaudeChat + "|look at the cart|"));
  EXPECT_TRUE(runsAfterAMoment().empty());
  EXPECT_EQ(backgroundChecks(), 0u);
  r = prompt(kClaudeChat, {{"text", "look at the cart"}, {"requestID", kRequest}});
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(shell->requests().size(), 2u);

  // An image that was never stored.
  r = prompt(kClaudeChat, {{"text", "and this"}, {"imageIDs", json::Value::array({uuid::make()})}});
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(shell->requests().size(), 2u);
}

TEST_F(SendE2E, ATerminalThatRefusesOrIsGoneStartsNoSecondAgent) {
  claudeChat(kClaudeChat);
  auto shell = terminal(kClaudeChat, R"({"error":"permission"})");
  service.start();
  auto r = prompt(kClaudeChat, {{"text", "hello"}, {"requestID", kRequest}});
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(error(r), "permission_prompt");
  EXPECT_FALSE(fs::exists(receipt(kRequest)));

  // A terminal that does not answer within its five seconds, then one whose socket is gone.
  shell->answer(R"({"ok":true})", 8);
  r = prompt(kClaudeChat, {{"text", "hello"}});
  EXPECT_EQ(r.status, 422) << r.body;
  EXPECT_EQ(r.json(), (json::Value{{"error", "start_failed"}, {"message", kTerminalGone}}));
  // The record stays; nothing listens on its socket any more.
  shell.reset();
  r = prompt(kClaudeChat, {{"text", "hello"}});
  EXPECT_EQ(r.status, 422) << r.body;
  EXPECT_EQ(r.json().value("message", ""), kTerminalGone);
  EXPECT_TRUE(runsAfterAMoment().empty());
  EXPECT_EQ(backgroundChecks(), 0u);
}

// While one message waits on a terminal that hangs, the list and health answer at once, and a
// second message to another chat waits its turn behind the first.
TEST_F(SendE2E, AWaitingMessageHoldsUpSendsButNotReads) {
  claudeChat(kClaudeChat);
  claudeChat(kOther);
  auto shell = terminal(kClaudeChat);
  shell->answer(R"({"ok":true})", 3);
  service.start();
  std::thread first([&] { prompt(kClaudeChat, {{"text", "slow"}}); });
  while (shell->questions() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto list = service.get("/v1/sessions");
  EXPECT_EQ(list.status, 200);
  EXPECT_LT(list.seconds, 1.5);
  auto health = service.get("/v1/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_LT(health.seconds, 1.5);
  auto second = prompt(kOther, {{"text", "next"}});
  EXPECT_EQ(second.status, 202) << second.body;
  first.join();
  EXPECT_GT(second.seconds, 1.0);
  EXPECT_EQ(runsOnce(1).size(), 1u);
}

// The real wrapper in a terminal: the message is typed into the agent.
TEST(SendLive, AMessageIsTypedIntoTheWrappersAgent) {
  LiveRun run;
  run.start({"claude"});
  json::Value agent = run.ready();
  auto args = stringsOrJson(agent["args"]);
  ASSERT_EQ(args.size(), 2u) << agent.dump();
  const std::string chat = args[1];
  json::Value asked = {{"type", "user"},
                       {"cwd", run.project().string()},
                       {"sessionId", chat},
                       {"timestamp", Clock::system()->now().addingSeconds(-3600).iso()},
                       {"message", {{"role", "user"}, {"content", "hello"}}}};
  run.home().writeFile(".claude/projects/-project/" + chat + ".jsonl", json::encode(asked) + "\n");
  run.recordJson();
  Service service{run.home()};
  service.start();
  auto r = service.post("/v1/sessions/claude/" + chat + "/prompt", R"({"text":"  typed from the phone  "})");
  ASSERT_EQ(r.status, 202) << r.body;
  EXPECT_TRUE(run.agentGot("typed from the phone")) << run.typed();
  EXPECT_TRUE(run.agentGot("\r")) << run.typed();
  EXPECT_EQ(FakeAgent::work(run.home().path()).size(), 1u);
}

// --- answering a numbered question, stopping -----------------------------------------------------------

TEST_F(SendE2E, ChoosingFromThePhoneOrTheMac) {
  claudeChat(kClaudeChat);
  auto shell = terminal(kClaudeChat);
  std::string phoneID;
  const std::string phone = service.seedPhone("Pixel", &phoneID);
  service.start();
  const std::string target = "/v1/sessions/claude/" + kClaudeChat + "/choose";
  auto choose = [&](int option, const std::string& label, const std::string& key) {
    return service.post(target, json::encode(json::Value{{"option", option}, {"label", label}}), key);
  };
  // Bounds, checked before anyone is asked.
  struct Case {
    const char* name;
    std::string body;
    int status;
  };
  const Case bad[] = {
      {"not JSON", "option=1", 400},
      {"no label", R"({"option":1})", 400},
      {"option 0", R"({"option":0,"label":"Yes"})", 400},
      {"option 10", R"({"option":10,"label":"Yes"})", 400},
      {"a fraction", R"({"option":1.5,"label":"Yes"})", 400},
      {"a 401-character label", json::encode(json::Value{{"option", 9}, {"label", std::string(401, 'y')}}), 400},
  };
  for (const auto& c : bad) {
    auto r = service.post(target, c.body, phone);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
  }
  EXPECT_EQ(shell->questions(), 0);

  // A phone never asks the owner.
  auto r = choose(9, std::string(400, 'y'), phone);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"ok":true})");
  ASSERT_EQ(shell->questions(), 1);
  EXPECT_EQ(json::tryParse(shell->requests()[0]).value_or(json::Value()).value("choose", ""), "9")
      << shell->requests()[0];

  // The Mac: a label that declines needs nobody; one that approves asks the owner, who is not there
  // to confirm, and the terminal is left alone. "Now" is no "No".
  r = choose(2, "  No, and tell Claude what to do differently", service.masterKey());
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(shell->questions(), 2);
  for (std::string label : {"Now", "Yes, and don't ask again"}) {
    r = choose(1, label, service.masterKey());
    EXPECT_EQ(r.status, 403) << label << ": " << r.body;
    EXPECT_EQ(error(r), "not_confirmed");
  }
  EXPECT_EQ(shell->questions(), 2);

  // A question the screen no longer shows, a chat without a terminal, no chat at all.
  shell->answer(R"({"error":"changed"})");
  r = choose(1, "Yes", phone);
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(error(r), "not_waiting");
  shell.reset();
  fs::remove(home.state() / "live" / (std::to_string(::getpid()) + ".json"));
  r = choose(1, "Yes", phone);
  EXPECT_EQ(error(r), "not_waiting") << r.body;
  r = service.post("/v1/sessions/claude/" + kOther + "/choose", R"({"option":1,"label":"Yes"})", phone);
  EXPECT_EQ(r.status, 404) << r.body;
  EXPECT_EQ(service.get(target).status, 404);
}

TEST_F(SendE2E, StoppingReachesTheTerminalOrSaysNothingWaits) {
  claudeChat(kClaudeChat);
  service.start();
  const std::string target = "/v1/sessions/claude/" + kClaudeChat + "/stop";
  auto r = service.post(target, "");
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(error(r), "not_waiting");
  r = service.post("/v1/sessions/claude/" + kOther + "/stop", "");
  EXPECT_EQ(r.status, 404) << r.body;
  auto shell = terminal(kClaudeChat);
  r = service.post(target, "");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"ok":true})");
  ASSERT_EQ(shell->questions(), 1);
  EXPECT_EQ(json::tryParse(shell->requests()[0]).value_or(json::Value()).value("key", ""), "escape");
  EXPECT_EQ(service.get(target).status, 404);
}

}  // namespace
}  // namespace tarnwick::test
