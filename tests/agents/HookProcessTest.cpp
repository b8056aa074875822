// `tarnwick hook claude …` as Claude Code runs it: a fresh process per event, several at once,
// against a service that answers, one that never does, a developer at a (virtual) display, and a
// start-up so slow that the deadline has passed before the hook runs.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "accounts/Accounts.hpp"
#include "base/Json.hpp"
#include "chats/MovedChats.hpp"
#include "cli/Entry.hpp"
#include "cli/Harness.hpp"
#include "core/AgentEvents.hpp"
#include "platform/IdleTime.hpp"
#include "support/Children.hpp"
#include "support/VirtualDisplay.hpp"

namespace tarnwick::test {
namespace {

namespace fs = std::filesystem;

const std::string kStop = R"({"cwd":"/w/shop","session_id":"s-1","last_assistant_message":"Done"})";

RunOptions hookInput(const std::string& input, std::map<std::string, std::string> env = {},
                     std::vector<std::string> unset = {"DISPLAY"}) {
  RunOptions o;
  o.input = input;
  o.env = std::move(env);
  o.unset = std::move(unset);
  for (const char* v : {"MIRROW_LIVE_RECORD", "MIRROW_PHONE_PROMPT", "CLAUDE_CODE_ENTRYPOINT", "MIRROW_QUIET"})
    o.unset.push_back(v);
  o.limit = 10;
  return o;
}

// Another process holding the agent-event log's lock until stopped: flock(1) takes it on descriptor
// 9 and hands it to sleep.
std::unique_ptr<Child> holdEventLogLock(const TempHome& home) {
  EXPECT_TRUE(fs::exists("/usr/bin/flock")) << "flock(1) is not installed (util-linux)";
  fs::create_directories(home.state());
  fs::path lock = home.state() / "agent-events.lock";
  auto holder = std::make_unique<Child>(
      "/bin/sh", std::vector<std::string>{"sh", "-c", "exec 9<>\"$0\"; flock -x 9; exec sleep 60", lock.string()});
  if (!holder->awaitExec("sleep")) return nullptr;
  return holder;
}

TEST(HookProcess, WritersWaitForTheLockThenAllLand) {
  TempHome home;
  auto holder = holdEventLogLock(home);
  ASSERT_TRUE(holder);

  constexpr int kWriters = 6;
  std::vector<std::future<Ran>> writers;
  for (int i = 0; i < kWriters; ++i) {
    std::string input = R"({"cwd":"/w/p)" + std::to_string(i) + R"("})";
    writers.push_back(std::async(std::launch::async, [input] {
      return runTarnwick({"hook", "claude", "start"}, hookInput(input));
    }));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_TRUE(AgentEvents::read(home.path()).empty()) << "written while another process held the lock";
  for (auto& w : writers) EXPECT_EQ(w.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  holder->stop();

  std::set<std::string> projects;
  for (auto& w : writers) EXPECT_EQ(w.get().status, 0);
  for (const auto& e : AgentEvents::read(home.path())) projects.insert(e.project);
  EXPECT_EQ(projects.size(), static_cast<size_t>(kWriters));
}

TEST(HookProcess, ASilentServiceCostsTheWatchdogAndTheEventIsLoggedFirst) {
  TempHome home;
  FakeService silent([](const Seen&) { return std::nullopt; });
  writeConfig(home, silent.port());
  Ran r = runTarnwick({"hook", "claude", "stop"}, hookInput(kStop));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_LT(r.seconds, 2.7);
  ASSERT_EQ(silent.seen().size(), 1u);
  EXPECT_EQ(silent.seen()[0].target, "/v1/notify");
  auto events = AgentEvents::read(home.path());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, AgentEvent::Kind::stop);
  EXPECT_EQ(events[0].message, "Done");
}

// A busy machine can take longer than the whole deadline to load the executable. The event still
// reaches the log, and then the hook ends without waiting on the service.
TEST(HookProcess, AStartUpPastTheDeadlineStillLogsTheEventThenEndsAtOnce) {
  TempHome home;
  FakeService silent([](const Seen&) { return std::nullopt; });
  writeConfig(home, silent.port());
  struct C {
    std::string event, input;
    AgentEvent::Kind kind;
  };
  const std::vector<C> cases = {
      {"start", R"({"cwd":"/w/started"})", AgentEvent::Kind::start},
      {"stop", R"({"cwd":"/w/stopped","last_assistant_message":"Done"})", AgentEvent::Kind::stop},
      {"permission", R"({"cwd":"/w/asking","tool_name":"Bash","tool_input":{"command":"ls"}})",
       AgentEvent::Kind::notification},
  };
  std::vector<std::future<Ran>> hooks;
  for (const auto& c : cases) {
    RunOptions o = hookInput(c.input);
    o.startDelay = entry::kHookDeadline + 0.2;
    hooks.push_back(std::async(std::launch::async, [c, o] { return runTarnwick({"hook", "claude", c.event}, o); }));
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].event);
    Ran r = hooks[i].get();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out + r.err, "");
  }
  std::map<std::string, AgentEvent::Kind> logged;
  for (const auto& e : AgentEvents::read(home.path())) logged.emplace(e.project, e.event);
  EXPECT_EQ(logged, (std::map<std::string, AgentEvent::Kind>{{"started", AgentEvent::Kind::start},
                                                             {"stopped", AgentEvent::Kind::stop},
                                                             {"asking", AgentEvent::Kind::notification}}));
  EXPECT_TRUE(silent.seen().empty()) << "waited on the service past the deadline";
}

// Its own work past the deadline is bounded too: a log lock that is never given up ends the hook
// the overrun later, with status 0 and nothing written.
TEST(HookProcess, ALockNeverGivenUpEndsTheHookTheOverrunPastTheDeadline) {
  TempHome home;
  auto holder = holdEventLogLock(home);
  ASSERT_TRUE(holder);
  RunOptions o = hookInput(kStop);
  o.startDelay = entry::kHookDeadline + 0.2;
  o.limit = 30;
  Ran r = runTarnwick({"hook", "claude", "stop"}, o);
  EXPECT_EQ(r.status, 0);
  EXPECT_GE(r.seconds, o.startDelay + entry::kHookOverrun - 0.05);
  EXPECT_TRUE(AgentEvents::read(home.path()).empty());
  holder->stop();
}

// A developer who just moved the mouse is at the desk: a stop posts nothing. Without a display the
// idle time is unknown, which counts as away.
TEST(HookProcess, InputOnTheDisplayKeepsTheStopOffThePhone) {
  ASSERT_TRUE(fs::exists("/usr/bin/Xvfb")) << "Xvfb is not installed (scripts/setup installs it)";
  ASSERT_TRUE(fs::exists("/usr/bin/xdotool")) << "xdotool is not installed (scripts/setup installs it)";
  TempHome home;
  FakeService service([](const Seen&) { return FakeService::answer(200, "{}"); });
  writeConfig(home, service.port());

  VirtualDisplay xvfb;
  const std::string display = xvfb.name();
  ASSERT_FALSE(display.empty()) << "the virtual display did not come up";
  ASSERT_TRUE(platform::idleSecondsOn(display)) << "the virtual display has no idle time";

  // The environment is built before the fork: the child of a process with other threads only makes
  // system calls.
  std::vector<std::string> environment{"DISPLAY=" + display};
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with("DISPLAY=")) environment.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  const char* argv[] = {"xdotool", "mousemove", "10", "10", "key", "a", nullptr};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execve("/usr/bin/xdotool", const_cast<char**>(argv), envp.data());
    ::_exit(127);
  }
  int status = -1;
  ::waitpid(pid, &status, 0);
  ASSERT_EQ(status, 0) << "xdotool failed";

  Ran atDesk = runTarnwick({"hook", "claude", "stop"}, hookInput(kStop, {{"DISPLAY", display}}, {}));
  EXPECT_EQ(atDesk.status, 0);
  EXPECT_TRUE(service.seen().empty()) << "posted while the developer was at the display";

  Ran away = runTarnwick({"hook", "claude", "stop"}, hookInput(kStop));
  EXPECT_EQ(away.status, 0);
  EXPECT_EQ(service.seen().size(), 1u);
  EXPECT_EQ(AgentEvents::read(home.path()).size(), 2u);
}

TEST(HookProcess, BadInputDoesNothing) {
  TempHome home;
  FakeService service([](const Seen&) { return FakeService::answer(200, "{}"); });
  writeConfig(home, service.port());
  struct C {
    std::string event, input;
  };
  for (const auto& c : std::vector<C>{
           {"stop", "not json"}, {"stop", "[]"}, {"notification", "\"text\""}, {"Stop", kStop}, {"finished", kStop}}) {
    SCOPED_TRACE(c.event + " " + c.input);
    Ran r = runTarnwick({"hook", "claude", c.event}, hookInput(c.input));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out + r.err, "");
  }
  EXPECT_TRUE(service.seen().empty());
  EXPECT_FALSE(fs::exists(home.state() / "agent-events.json"));
}

// The hook keeps a live terminal's record on the chat Claude reports; a chat that went on in a copy
// of the one the record named is recorded as its move and stays on that chat's account.
TEST(HookProcess, ALiveTerminalsChatIsFollowedIntoItsCopy) {
  TempHome home;
  const std::string previous = "aaaaaaaa-0000-4000-8000-000000000001";
  const std::string copy = "bbbbbbbb-0000-4000-8000-000000000002";
  auto lines = [](const std::vector<int>& ids) {
    std::string out;
    for (int n : ids)
      out += R"({"type":"user","uuid":"00000000-0000-4000-8000-00000000000)" + std::to_string(n) +
             R"(","message":{"content":"hi"}})" + "\n";
    return out;
  };
  home.writeFile(".claude/projects/p/" + previous + ".jsonl", lines({1, 2, 3}));
  home.writeFile(".claude/projects/p/" + copy + ".jsonl", lines({1, 2, 3, 4}));
  std::string work;
  {
    Accounts accounts(home.path());
    work = accounts.add("claude", std::string("work")).id;
    accounts.settings(false, std::nullopt);
    accounts.pin("claude", previous, work);
  }
  const fs::path record = home.state() / "live" / "4242.json";
  json::Value r = {{"pid", 4242},           {"agent", "claude"},
                   {"cwd", "/w"},           {"startedAt", "2026-03-10T13:00:00Z"},
                   {"sessionID", previous}, {"socket", (home.state() / "live/4242.sock").string()},
                   {"account", "main"}};
  home.writeFile(".tarnwick/live/4242.json", json::encode(r));

  RunOptions o = hookInput(R"({"cwd":"/w/p","session_id":")" + copy + R"("})");
  std::erase(o.unset, std::string("MIRROW_LIVE_RECORD"));
  o.env["MIRROW_LIVE_RECORD"] = record.string();
  Ran ran = runTarnwick({"hook", "claude", "start"}, o);
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(json::parse(home.readFile(".tarnwick/live/4242.json"))["sessionID"], copy);
  EXPECT_EQ(MovedChats::read(home.path()), (MovedChats::Map{{"claude|" + previous, copy}}));
  auto pinned = Accounts(home.path()).snapshot().pinned;
  EXPECT_EQ(pinned["claude|" + copy], work);
}

}  // namespace
}  // namespace tarnwick::test
