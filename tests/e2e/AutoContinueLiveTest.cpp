// Auto-continue with the real live-terminal wrapper in a tmux window, the service composed in-process
// as `serve` composes it: a chat that is to move accounts has its terminal restarted on the new
// account, the switched text typed into it and, once its transcript shows it, is told to be working
// again; a terminal that shows a permission prompt refuses the typing, which counts as a try. And the
// real `tarnwick serve`, whose pump announces a new limit by itself.
#include <gtest/gtest.h>
#include <signal.h>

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
#include "support/Service.hpp"

namespace tarnwick::test {
namespace {

const std::string kSwitched(AutoContinue::kSwitchedText);

class AutoContinueLive : public ::testing::Test {
 protected:
  // The wrapper running the fake Claude in `scenario`, its chat written down as a finished turn.
  void startWrapper(const std::string& scenario) {
    run.start({"claude"}, scenario);
    json::Value agent = run.ready();
    ASSERT_EQ(agent["args"].size(), 2u) << agent.dump();
    chat = agent["args"][1].get<std::string>();
    run.recordJson();
    transcript = run.home().path() / ".claude/projects/-project" / (chat + ".jsonl");
    append({{"type", "user"},
            {"cwd", run.project().string()},
            {"sessionId", chat},
            {"timestamp", now.addingSeconds(-3600).iso()},
            {"message", {{"role", "user"}, {"content", "fix the cart"}}}});
  }
  void append(const json::Value& line) {
    fs::create_directories(transcript.parent_path());
    files::append(transcript, json::encode(line) + "\n");
  }
  // Two Claude accounts, and the chat's pause to move from the first to the second.
  void seed(bool handedOff) {
    Accounts::State state;
    Accounts::Account main{"main", "claude", "Main", std::nullopt, true, std::nullopt, std::nullopt};
    Accounts::Account work{"work", "claude", "Work", std::nullopt, true, std::nullopt, std::nullopt};
    state.accounts = {main, work};
    Accounts::Pause p;
    p.agent = "claude";
    p.chat = chat;
    p.account = "work";
    p.from = "main";
    p.reason = "switched";
    p.until = now;
    p.since = now.addingSeconds(-10);
    p.announced = true;
    if (handedOff) p.handedOff = true;
    state.paused = {p};
    fs::create_directories(run.home().state());
    files::atomicWrite(run.home().state() / "accounts.json", json::encode(state));
  }
  void compose() {
    FileSeal::setKeyProvider(
        FileSeal::keychainProvider(platform::Keychain::fileStore(run.home().path() / ".local" / "share" / "tarnwick")));
    Composition::Options options;
    options.port = 0;
    options.threads = 4;
    options.push = false;
    options.clock = clock;
    service = std::make_unique<Composition>(run.home().path(), Config::load(run.home().path()), options);
  }
  void tick(Date at) {
    clock->set(at);
    await(service->executor(), service->autoContinue()->tick(at));
  }
  std::vector<Accounts::Pause> paused() { return service->accounts()->snapshot().paused; }
  // switch.log's lines without their time stamps.
  std::vector<std::string> logged() {
    std::vector<std::string> out;
    for (const auto& line : splitLines(files::read(run.home().state() / "switch.log").value_or("")))
      out.push_back(line.substr(line.find(' ') + 1));
    return out;
  }
  void TearDown() override {
    service.reset();
    if (int pid = run.wrapperPid(); pid > 0) ::kill(pid, SIGHUP);
  }

  LiveRun run;
  std::string chat;
  fs::path transcript;
  Date now = Clock::system()->now().floored();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(now);
  std::unique_ptr<Composition> service;
};

TEST_F(AutoContinueLive, TheTerminalRestartsOnTheNewAccountAndTheChatCarriesOn) {
  startWrapper("claude");
  ASSERT_TRUE(run.tmux().waitForScreen("? for shortcuts")) << run.tmux().screen();
  seed(false);
  compose();
  const std::string c8 = chat.substr(0, 8);

  tick(now);
  EXPECT_EQ(logged(), (std::vector<std::string>{c8 + " terminal told to move main -> work"}));
  auto left = paused();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].handedOff, true);
  // The agent comes back in the same terminal on the same chat, under the new account's folder.
  const std::string folder = (run.home().state() / "accounts/claude/work").string();
  ASSERT_TRUE(test::eventually(
      [&] {
        for (const auto& r : FakeAgent::log(run.home().path()))
          if (r["args"] == json::Value({"--resume", chat})) return true;
        return false;
      },
      std::chrono::seconds(15)))
      << run.tmux().screen();
  json::Value resumed = FakeAgent::log(run.home().path()).back();
  EXPECT_EQ(resumed["env"].value("CLAUDE_CONFIG_DIR", ""), folder);
  EXPECT_TRUE(
      test::eventually([&] { return run.recordJson().value("account", "") == "work"; }, std::chrono::seconds(10)));
  ASSERT_TRUE(run.tmux().waitForScreen("? for shortcuts")) << run.tmux().screen();

  // Twenty seconds on, the switched text is typed into it.
  Date typed = now.addingSeconds(20);
  tick(typed);
  EXPECT_TRUE(run.agentGot(kSwitched)) << run.typed();
  EXPECT_EQ(logged().back(), c8 + " typed continue (try 1)");
  left = paused();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].tries, 1);

  // The agent writes the message down; the next due pass finds it and tells the developer.
  append({{"type", "user"},
          {"cwd", run.project().string()},
          {"sessionId", chat},
          {"timestamp", typed.iso()},
          {"message", {{"role", "user"}, {"content", kSwitched}}}});
  tick(typed.addingSeconds(25));
  EXPECT_TRUE(paused().empty());
  EXPECT_EQ(logged().back(), c8 + " carried on on work");
  auto items = await(service->executor(), service->store()->items());
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].title, "Claude is working again");
  EXPECT_EQ(items[0].detail, "Moved to Work because the other one ran out.");
  EXPECT_EQ(items[0].from.session, chat);
  EXPECT_EQ(items[0].from.project, "project");
}

TEST_F(AutoContinueLive, APermissionPromptRefusesTheTypingWhichCountsAsATry) {
  startWrapper(R"({"steps":[{"screen":"claude-proceed"}]})");
  ASSERT_TRUE(run.tmux().waitForScreen("Esc to cancel")) << run.tmux().screen();
  seed(true);
  compose();
  tick(now);
  EXPECT_EQ(logged(),
            (std::vector<std::string>{chat.substr(0, 8) + " couldn't type continue (try 1): permissionPrompt"}));
  auto left = paused();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].tries, 1);
  EXPECT_EQ(left[0].sentAt, now);
  EXPECT_EQ(left[0].until, now.addingSeconds(25));
  EXPECT_EQ(run.typed(), "");
  // The agent still runs as it was (the pass's refresh asked the accounts' status meanwhile).
  for (const auto& r : FakeAgent::log(run.home().path())) EXPECT_NE(r["args"][0], "--resume") << r.dump();
}

TEST(AutoContinueServe, TheServicePumpAnnouncesANewLimit) {
  TempHome home;
  Accounts::State state;
  Accounts::Pause p;
  p.agent = "claude";
  p.chat = "c0ffee00-1111-4222-8333-444455556666";
  p.account = "main";
  p.reason = "limit";
  p.since = Clock::system()->now().floored();
  p.until = p.since.addingSeconds(3600);
  state.paused = {p};
  fs::create_directories(home.state());
  files::atomicWrite(home.state() / "accounts.json", json::encode(state));
  Service service{home};
  service.start();
  json::Value told;
  ASSERT_TRUE(test::eventually(
      [&] {
        auto items = service.get("/v1/items").json()["items"];
        if (items.empty()) return false;
        told = items[0];
        return true;
      },
      std::chrono::seconds(15)));
  EXPECT_EQ(told["title"], "Claude is out of usage");
  EXPECT_EQ(told["kind"], "notify");
  EXPECT_TRUE(told.value("detail", "").starts_with("Tarnwick carries on with it by itself at ")) << told.dump();
  EXPECT_EQ(told["from"]["session"], p.chat);
  auto saved = json::parse(files::read(home.state() / "accounts.json").value_or("{}"));
  EXPECT_EQ(saved["paused"][0]["announced"], true);
  // Announced once.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  EXPECT_EQ(service.get("/v1/items").json()["items"].size(), 1u);
}

}  // namespace
}  // namespace tarnwick::test
