// A usage limit from the agent's log to the chat carrying on, with nothing called by hand: the service
// composed in-process as `serve` composes it, its loops running on a manual clock (the stop watcher
// every second), Apple's push service a fake one that records what it receives, and Claude Code a
// fake one under the real live-terminal wrapper in tmux. The agent writes a rate-limit error into its
// chat; the service tells the phone, restarts the terminal on the second account, types the switched
// text into it and, once the chat shows it, tells the phone that Claude is working again.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <functional>

#include "PushTestSupport.hpp"
#include "accounts/Accounts.hpp"
#include "accounts/AutoContinue.hpp"
#include "core/FileSeal.hpp"
#include "core/Store.hpp"
#include "e2e/LiveHarness.hpp"
#include "platform/Keychain.hpp"
#include "server/Serve.hpp"
#include "support/Await.hpp"
#include "support/Eventually.hpp"
#include "support/Lines.hpp"
#include "support/ScopedEnv.hpp"

namespace tarnwick::test {
namespace {

const std::string kSwitched(AutoContinue::kSwitchedText);
const std::string kToken(64, 'b');

// The first run of the fake Claude answers the first message with a usage-limit error in its chat's
// log; the run the service restarts is Claude at its prompt.
std::string scenario() {
  json::Value error = {{"type", "assistant"},
                       {"isApiErrorMessage", true},
                       {"error", "rate_limit"},
                       {"sessionId", "{session}"},
                       {"cwd", "{cwd}"}};
  error["message"] = {
      {"content", json::Value::array({{{"type", "text"}, {"text", "You've hit your limit · resets in 2 hours"}}})}};
  json::Value limited = {{"steps", json::Value::array({{{"screen", "claude-idle"}}})}};
  limited["on"] = json::Value::array(
      {{{"input", "\r"},
        {"once", true},
        {"steps", json::Value::array({{{"file", "~/.claude/projects/-project/{session}.jsonl"},
                                       {"text", json::encode(error) + "\n"},
                                       {"append", true}},
                                      {{"screen", "claude-reply"}, {"text", "You've hit your limit"}}})}}});
  return json::encode(json::Value{{"runs", json::Value::array({limited, "claude"})}});
}

class LimitRoad : public ::testing::Test {
 protected:
  LimitRoad()
      : cert_(test::makeCertificate(servers_.path())),
        apple_("fake_apple_push.js", cert_, servers_.path() / "apple"),
        appleHost_("TARNWICK_APNS_HOST", apple_.hostPort().c_str()),
        sandboxHost_("TARNWICK_APNS_SANDBOX_HOST", apple_.hostPort().c_str()),
        caBundle_("TARNWICK_PUSH_CA_BUNDLE", cert_.cert.string().c_str()),
        // No display: the idle time is unknown, which lets stops through.
        display_("DISPLAY", nullptr) {}

  void TearDown() override {
    service.reset();
    if (int pid = run.wrapperPid(); pid > 0) ::kill(pid, SIGHUP);
  }

  // Two signed-in Claude accounts (as their own status commands say too); nothing waits.
  void seed() {
    for (const fs::path& folder : {run.home().path(), run.home().state() / "accounts/claude/work"})
      FakeAgent::answer(folder, "claude", {"auth", "status", "--json"}, R"({"loggedIn":true})");
    Accounts::State state;
    state.accounts = {{"main", "claude", "Main", std::nullopt, true, std::nullopt, std::nullopt},
                      {"work", "claude", "Work", std::nullopt, true, std::nullopt, std::nullopt}};
    fs::create_directories(run.home().state());
    files::atomicWrite(run.home().state() / "accounts.json", json::encode(state));
  }

  void compose() {
    FileSeal::setKeyProvider(
        FileSeal::keychainProvider(platform::Keychain::fileStore(run.home().path() / ".local" / "share" / "tarnwick")));
    auto key = test::makeP256Key(run.home().state(), "key");
    Config config = Config::load(run.home().path());
    config.apns = {key.pkcs8.string(), "KEY1234567", "TEAM123456", "dev.mirrow.app"};
    Composition::Options options;
    options.port = 0;
    options.threads = 4;
    options.clock = clock;
    options.stopWatchPeriod = 1;
    service = std::make_unique<Composition>(run.home().path(), config, options);
    await(service->executor(),
          service->store()->registerDevice(kToken, "Phone", true, now, std::nullopt, std::nullopt));
    service->start();
  }

  // Moves the loops' clock on a second at a time, giving each second's passes a moment of real time,
  // until `done` holds; false when it still does not after `seconds`.
  bool passUntil(const std::function<bool()>& done, int seconds) {
    for (int i = 0; i < seconds; ++i) {
      if (test::eventually(done, std::chrono::milliseconds(200))) return true;
      clock->advance(1);
    }
    return test::eventually(done, std::chrono::seconds(5));
  }

  // switch.log's lines without their time stamps.
  std::vector<std::string> logged() {
    std::vector<std::string> out;
    for (const auto& line : splitLines(files::read(run.home().state() / "switch.log").value_or("")))
      out.push_back(line.substr(line.find(' ') + 1));
    return out;
  }
  bool logShows(const std::string& line) {
    auto lines = logged();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  std::vector<Item> items() { return await(service->executor(), service->store()->items()); }
  bool stored(const std::string& title) {
    for (const auto& item : items())
      if (item.title == title) return true;
    return false;
  }
  // The alert bodies Apple's service received, in order.
  std::vector<std::string> pushed() {
    std::vector<std::string> out;
    for (const auto& r : apple_.requests()) {
      json::Value request = json::parse(r);
      json::Value payload = json::parse(request["body"].get<std::string>());
      out.push_back(payload["aps"]["alert"].value("body", ""));
    }
    return out;
  }
  bool pushedOnce(const std::string& body) {
    return test::eventually(
        [&] {
          auto bodies = pushed();
          return std::count(bodies.begin(), bodies.end(), body) == 1;
        },
        std::chrono::seconds(10));
  }

  TempHome servers_;
  Certificate cert_;
  FakeServer apple_;
  ScopedEnv appleHost_, sandboxHost_, caBundle_, display_;

  LiveRun run;
  Date now = Clock::system()->now().floored();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(now);
  std::unique_ptr<Composition> service;
};

TEST_F(LimitRoad, AnAgentsUsageLimitMovesItsTerminalToTheOtherAccountAndTheChatCarriesOn) {
  run.start({"claude"}, scenario());
  json::Value agent = run.ready();
  ASSERT_EQ(agent["args"].size(), 2u) << agent.dump();
  const std::string chat = agent["args"][1].get<std::string>();
  const std::string c8 = chat.substr(0, 8);
  const fs::path transcript = run.home().path() / ".claude/projects/-project" / (chat + ".jsonl");
  ASSERT_TRUE(run.tmux().waitForScreen("? for shortcuts")) << run.tmux().screen();
  seed();
  compose();

  // The developer's message; the agent answers with the limit in its log.
  run.tmux().keys({"fix the cart", "Enter"});
  ASSERT_TRUE(
      test::eventually([&] { return files::read(transcript).value_or("").find("rate_limit") != std::string::npos; },
                       std::chrono::seconds(10)))
      << run.tmux().screen();

  // The watcher's next pass stores the stop, which goes to the phone at once, and records the limit.
  ASSERT_TRUE(passUntil([&] { return stored("Claude hit its usage limit"); }, 10)) << run.tmux().screen();
  EXPECT_TRUE(pushedOnce("Claude hit its usage limit"));
  ASSERT_TRUE(
      test::eventually([&] { return !service->accounts()->snapshot().paused.empty(); }, std::chrono::seconds(10)));
  auto pause = service->accounts()->snapshot().paused[0];
  EXPECT_EQ(pause.chat, chat);
  EXPECT_EQ(pause.reason, "switched");
  EXPECT_EQ(pause.from, "main");
  EXPECT_EQ(pause.account, "work");

  // The pump's pass after the move's short wait tells the terminal to restart on the new account.
  ASSERT_TRUE(passUntil([&] { return logShows(c8 + " terminal told to move main -> work"); }, 10))
      << ::testing::PrintToString(logged());
  const std::string folder = (run.home().state() / "accounts/claude/work").string();
  json::Value resumed;
  ASSERT_TRUE(test::eventually(
      [&] {
        for (const auto& r : FakeAgent::log(run.home().path()))
          if (r["args"] == json::Value({"--resume", chat})) resumed = r;
        return !resumed.is_null();
      },
      std::chrono::seconds(15)))
      << run.tmux().screen();
  EXPECT_EQ(resumed["env"].value("CLAUDE_CONFIG_DIR", ""), folder);
  EXPECT_TRUE(
      test::eventually([&] { return run.recordJson().value("account", "") == "work"; }, std::chrono::seconds(10)));
  ASSERT_TRUE(run.tmux().waitForScreen("? for shortcuts")) << run.tmux().screen();

  // Twenty seconds on, the switched text is typed into the restarted agent.
  ASSERT_TRUE(passUntil([&] { return logShows(c8 + " typed continue (try 1)"); }, 30))
      << ::testing::PrintToString(logged());
  EXPECT_TRUE(run.agentGot(kSwitched)) << run.typed();

  // As Claude does with a message, the chat's log gets it; the pass after the wait finds it and tells the phone.
  json::Value marker = {{"type", "user"},
                        {"cwd", run.project().string()},
                        {"sessionId", chat},
                        {"timestamp", clock->now().iso()},
                        {"message", {{"role", "user"}, {"content", kSwitched}}}};
  files::append(transcript, json::encode(marker) + "\n");
  ASSERT_TRUE(passUntil([&] { return stored("Claude is working again"); }, 35)) << ::testing::PrintToString(logged());
  EXPECT_TRUE(pushedOnce("Claude is working again"));
  EXPECT_TRUE(service->accounts()->snapshot().paused.empty());
  for (const auto& item : items()) {
    EXPECT_EQ(item.from.session, chat) << item.title;
    if (item.title == "Claude is working again") EXPECT_EQ(item.detail, "Moved to Work because the other one ran out.");
  }
  EXPECT_EQ(logged(), (std::vector<std::string>{c8 + " terminal told to move main -> work",
                                                c8 + " typed continue (try 1)", c8 + " carried on on work"}));
}

}  // namespace
}  // namespace tarnwick::test
