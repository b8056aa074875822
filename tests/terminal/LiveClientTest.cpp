// Live terminals from the service's side: clearing dead wrappers' records, the requests that must
// succeed and their refusals, the phone-message log, whether a process has a terminal, and ending a
// wrapper that has none. Terminals are fake control sockets; processes are real children of the test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/Files.hpp"
#include "base/Json.hpp"
#include "support/Children.hpp"
#include "support/Eventually.hpp"
#include "support/FakeTerminal.hpp"
#include "support/LiveClientFixture.hpp"
#include "support/TempHome.hpp"
#include "terminal/LiveControl.hpp"
#include "terminal/LiveProcesses.hpp"
#include "terminal/LiveRecords.hpp"

extern char** environ;

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using test::FakeTerminal;
using Steady = std::chrono::steady_clock;
using Kind = LiveSendError::Kind;
using test::deadPid;

// The shared pieces under the names these tests use.
using Child = test::GroupChild;
class LiveClient : public test::LiveClientFixture {};

// --- records ---------------------------------------------------------------------------------------

TEST_F(LiveClient, ADeadWrappersRecordGoesWithItsSocketButNothingElseIsRemoved) {
  const int32_t gone = deadPid();
  const int32_t me = ::getpid();
  home.writeFile("victim", "keep me");
  const std::string victim = (home.path() / "victim").string();

  writeRecord(std::to_string(me) + ".json", record(me));
  writeRecord(std::to_string(gone) + ".json", record(gone));
  home.writeFile(fs::path(".tarnwick/live") / (std::to_string(gone) + ".sock"), "");
  // Records that disagree with their file's name are never acted on, dead or not.
  LiveRecord elsewhere = record(gone);
  elsewhere.socket = victim;
  writeRecord("x" + std::to_string(gone) + ".json", elsewhere);
  const int32_t other = deadPid();
  LiveRecord pointing = record(other);
  pointing.socket = victim;
  writeRecord(std::to_string(other) + ".json", pointing);
  writeRecord("1.json", record(gone));
  // Undecodable records stay for whoever can read them.
  home.writeFile(".tarnwick/live/broken.json", R"({"agent":"claude","pid":)" + std::to_string(gone));
  home.writeFile(fs::path(".tarnwick/live") / (std::to_string(gone + 100000) + ".json"),
                 json::encode(json::Value{{"agent", "claude"}, {"pid", gone}}));

  auto listed = LiveRecords::records(home.path());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0], record(me));
  EXPECT_FALSE(fs::exists(live() / (std::to_string(gone) + ".json")));
  EXPECT_FALSE(fs::exists(live() / (std::to_string(gone) + ".sock")));
  for (std::string kept :
       {std::to_string(me) + ".json", "x" + std::to_string(gone) + ".json", std::to_string(other) + ".json",
        std::string("1.json"), std::string("broken.json"), std::to_string(gone + 100000) + ".json"})
    EXPECT_TRUE(fs::exists(live() / kept)) << kept;
  EXPECT_EQ(home.readFile("victim"), "keep me");
}

// A wrapper of another user cannot be signalled, yet it runs: its record stays listed. Root may signal
// anything, so the listing then runs in a child that gave up root.
TEST_F(LiveClient, AWrapperThatMayNotBeSignalledStillRuns) {
  ASSERT_TRUE(::kill(1, 0) == 0 || errno == EPERM);  // process 1 always runs
  writeRecord("1.json", record(1));
  // The child's listing needs to read and write the folder as another user.
  for (const fs::path& p : {home.path(), home.state(), live(), live() / "1.json"})
    fs::permissions(p, fs::perms::all, fs::perm_options::add);
  pid_t child = ::fork();
  if (child == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    if (::kill(1, 0) == 0 || errno != EPERM) ::_exit(4);
    auto listed = LiveRecords::records(home.path());
    ::_exit(listed.size() == 1 && listed[0].pid == 1 ? 0 : 5);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3: could not give up root, 4: no EPERM, 5: not listed";
  EXPECT_TRUE(fs::exists(live() / "1.json"));
}

// --- requests that must succeed --------------------------------------------------------------------

TEST_F(LiveClient, AnswersToTheActingRequests) {
  FakeTerminal terminal(socketOf(7101));
  const LiveRecord r = record(7101);
  enum class Call { send, interrupt, switchAccount, choose, panel };
  const std::string exactPanel = [] {
    std::string head = R"({"panel":")";
    return head + std::string(262'144 - head.size() - 2, 'x') + "\"}";
  }();
  struct Case {
    const char* what;
    Call call;
    std::string answer;
    std::optional<Kind> error;  // none: success
  } cases[] = {
      {"text taken", Call::send, R"({"ok":true})", std::nullopt},
      {"text refused for a question", Call::send, R"({"error":"permission"})", Kind::permissionPrompt},
      {"ok false", Call::send, R"({"ok":false})", Kind::gone},
      {"a bad request", Call::send, R"({"error":"bad"})", Kind::gone},
      {"changed is no answer to text", Call::send, R"({"error":"changed"})", Kind::gone},
      {"ok as text", Call::send, R"({"ok":"true"})", Kind::gone},
      {"not an object", Call::send, R"([{"ok":true}])", Kind::gone},
      {"not JSON", Call::send, "ok", Kind::gone},
      {"nothing", Call::send, "", Kind::gone},
      {"escape taken", Call::interrupt, R"({"ok":true})", std::nullopt},
      {"escape refused", Call::interrupt, R"({"error":"bad"})", Kind::gone},
      {"switch taken", Call::switchAccount, R"({"ok":true})", std::nullopt},
      {"switch refused", Call::switchAccount, R"({"error":"bad"})", Kind::gone},
      {"choice taken", Call::choose, R"({"ok":true})", std::nullopt},
      {"the question changed", Call::choose, R"({"error":"changed"})", Kind::changed},
      {"permission is no answer to a choice", Call::choose, R"({"error":"permission"})", Kind::gone},
      {"a panel", Call::panel, R"({"panel":"Current session 11% used"})", std::nullopt},
      {"a panel of exactly 256 KiB", Call::panel, exactPanel, std::nullopt},
      {"a panel of 256 KiB and one byte", Call::panel, exactPanel.substr(0, exactPanel.size() - 2) + "x\"}",
       Kind::gone},
      {"a panel refused", Call::panel, R"({"error":"permission"})", Kind::permissionPrompt},
      {"a panel without text", Call::panel, R"({"panel":null})", Kind::gone},
      {"ok is no panel", Call::panel, R"({"ok":true})", Kind::gone},
  };
  for (const auto& c : cases) {
    terminal.answer(c.answer);
    std::optional<Kind> error;
    std::string panel;
    try {
      switch (c.call) {
        case Call::send:
          LiveControl::send("hello", r);
          break;
        case Call::interrupt:
          LiveControl::interrupt(r);
          break;
        case Call::switchAccount:
          LiveControl::switchAccount({{"CLAUDE_CONFIG_DIR", "/a"}}, r);
          break;
        case Call::choose:
          LiveControl::choose(2, "Yes", r);
          break;
        case Call::panel:
          panel = LiveControl::panel("/usage", r);
          break;
      }
    } catch (const LiveSendError& e) {
      error = e.kind;
    }
    EXPECT_EQ(error, c.error) << c.what;
    if (c.call == Call::panel && !c.error) {
      EXPECT_EQ(panel, json::parse(c.answer)["panel"]) << c.what;
    }
  }
}

TEST_F(LiveClient, TheRequestsAsSent) {
  FakeTerminal terminal(socketOf(7102), R"({"ok":true})");
  const LiveRecord r = record(7102);
  LiveControl::send("two\nlines", r);
  LiveControl::interrupt(r);
  std::map<std::string, std::string> environment = {
      {"CLAUDE_CONFIG_DIR", home.path().string() + "/.tarnwick/accounts/claude/work2"},
      {std::string(LiveControl::reasonKey), "limit"},
      {std::string(LiveControl::toKey), "Work"},
      {std::string(LiveControl::fromKey), "Main"}};
  LiveControl::switchAccount(environment, r);
  LiveControl::choose(3, "No, exit", r);
  terminal.answer(R"({"panel":"Tokens"})");
  LiveControl::panel("/context", r);

  auto requests = terminal.requests();
  ASSERT_EQ(requests.size(), 5u);
  std::vector<json::Value> sent;
  for (const auto& q : requests) {
    ASSERT_TRUE(q.ends_with("}\n")) << q;  // one object, one line feed
    sent.push_back(json::parse(q));
  }
  EXPECT_EQ(sent[0], json::Value({{"text", "two\nlines"}}));
  EXPECT_EQ(sent[1], json::Value({{"key", "escape"}}));
  ASSERT_TRUE(sent[2]["switch"].is_string());
  EXPECT_EQ(json::parse(sent[2]["switch"].get<std::string>()), json::toValue(environment));
  EXPECT_EQ(sent[3], json::Value({{"choose", "3"}, {"label", "No, exit"}}));
  EXPECT_EQ(sent[4], json::Value({{"panel", "/context"}}));
}

TEST_F(LiveClient, ATerminalThatCannotBeReachedIsGone) {
  LiveRecord nowhere = record(7103);
  fs::create_directories(live());
  home.writeFile(".tarnwick/live/7103.sock", "not a socket");
  for (const std::string& path : {socketOf(7103).string(), socketOf(7104).string(), std::string()}) {
    nowhere.socket = path;
    try {
      LiveControl::send("x", nowhere);
      ADD_FAILURE() << path;
    } catch (const LiveSendError& e) {
      EXPECT_EQ(e.kind, Kind::gone) << path;
    }
  }
}

// --- the phone-message log ---------------------------------------------------------------------------

TEST_F(LiveClient, PhoneMessagesAreCountedByLine) {
  EXPECT_EQ(LiveRecords::summary(home.path()), (LiveRecords::Summary{0, 0}));
  // No folder is made for the log.
  LiveRecords::noteDelivered(home.path(), *Date::parseIso("2026-12-16T03:24:31Z"));
  EXPECT_FALSE(fs::exists(home.state()));

  files::ensureFolder(home.state());
  const fs::path log = home.state() / "live-sent.log";
  LiveRecords::noteDelivered(home.path(), *Date::parseIso("2026-12-16T03:24:31Z"));
  LiveRecords::noteDelivered(home.path(), *Date::parseIso("2026-12-16T03:25:00Z"));
  EXPECT_EQ(files::read(log), "2026-12-16T03:24:31Z\n2026-12-16T03:25:00Z\n");
  EXPECT_EQ(LiveRecords::summary(home.path()).phoneMessages, 2);

  home.writeFile(".tarnwick/live-sent.log", "a\n\n\nb\nc");
  EXPECT_EQ(LiveRecords::summary(home.path()).phoneMessages, 3);
  home.writeFile(".tarnwick/live-sent.log", "a\n\xff\n");
  EXPECT_EQ(LiveRecords::summary(home.path()).phoneMessages, 0);  // not UTF-8: unreadable

  // Running wrappers are counted as listed, dead ones cleared on the way.
  writeRecord(std::to_string(::getpid()) + ".json", record(::getpid()));
  const int32_t gone = deadPid();
  writeRecord(std::to_string(gone) + ".json", record(gone));
  EXPECT_EQ(LiveRecords::summary(home.path()).running, 1);
  EXPECT_FALSE(fs::exists(live() / (std::to_string(gone) + ".json")));
}

// --- terminal windows ----------------------------------------------------------------------------------

TEST_F(LiveClient, AWindowIsAControllingTerminal) {
  int master = -1, slave = -1;
  char name[256] = {};
  ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
  Child inTerminal({"/bin/sleep", "30"}, {.newSession = true, .terminal = std::string(name)});
  Child detached({"/bin/sleep", "30"}, {.newSession = true});
  ASSERT_GT(inTerminal.pid(), 0);
  ASSERT_GT(detached.pid(), 0);
  EXPECT_TRUE(test::eventually([&] { return LiveProcesses::hasWindow(inTerminal.pid()); }, std::chrono::seconds(5)));
  EXPECT_FALSE(LiveProcesses::hasWindow(detached.pid()));
  EXPECT_FALSE(LiveProcesses::hasWindow(deadPid()));
  EXPECT_FALSE(LiveProcesses::hasWindow(0));
  EXPECT_FALSE(LiveProcesses::hasWindow(-1));
  ::close(master);
  ::close(slave);
}

TEST_F(LiveClient, EndingAWrapperWithoutAWindow) {
  // A wrapper that goes on SIGTERM is waited for briefly; one that stays, for 3.6 seconds at most.
  struct Case {
    const char* what;
    std::vector<std::string> argv;
    double least, most;
    bool ends;
  } cases[] = {
      {"ends on SIGTERM", {"/bin/sleep", "30"}, 0.55, 1.5, true},
      {"ignores SIGTERM", {"/bin/sh", "-c", "trap '' TERM; while :; do /bin/sleep 1; done"}, 3.55, 4.1, false},
  };
  for (const auto& c : cases) {
    Child wrapper(c.argv, {});
    ASSERT_GT(wrapper.pid(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // its traps are set
    // The test's child would stay a zombie, which still counts as running: reap it as soon as it ends.
    std::thread reaper;
    if (c.ends) reaper = std::thread([pid = wrapper.pid()] { ::waitpid(pid, nullptr, 0); });
    auto start = Steady::now();
    LiveProcesses::endWindowless(record(wrapper.pid()));
    double took = std::chrono::duration<double>(Steady::now() - start).count();
    if (reaper.joinable()) {
      reaper.join();
      wrapper.reaped();
    }
    EXPECT_GE(took, c.least) << c.what;
    EXPECT_LE(took, c.most) << c.what;
    if (!c.ends) {
      EXPECT_EQ(::kill(wrapper.pid(), 0), 0) << c.what;
    }
  }
  auto start = Steady::now();
  LiveRecord none = record(0);
  LiveProcesses::endWindowless(none);  // never a process group
  EXPECT_LT(std::chrono::duration<double>(Steady::now() - start).count(), 0.5);
}

}  // namespace
}  // namespace tarnwick
