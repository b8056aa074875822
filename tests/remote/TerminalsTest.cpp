// Phone terminals with real shells: bash, dash and zsh each get a controlling terminal, the window
// sizes asked for, Ctrl-C and exit codes; the output ring, the long poll, input limits and closing
// run against bash.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <regex>
#include <set>
#include <thread>

#include "TerminalsHarness.hpp"
#include "base/Errors.hpp"
#include "core/ServiceError.hpp"
#include "support/Eventually.hpp"
#include "support/ScopedEnv.hpp"

namespace tarnwick::test {
namespace {

using remote::Terminals;

const std::vector<std::string> kShells{"/usr/bin/bash", "/usr/bin/dash", "/usr/bin/zsh"};

std::string plainOf(const std::string& raw) { return Terminals::plain(raw); }

TEST(Terminals, EveryShellHasItsTerminalAsControllingTerminal) {
  for (const auto& shell : kShells) {
    SCOPED_TRACE(shell);
    TerminalsHarness h(shell);
    auto info = h.terminals->open(80, 24, std::nullopt);
    EXPECT_EQ(info.cwd, "~");
    EXPECT_EQ(info.title, std::filesystem::path(shell).filename().string() + " \u00b7 ~");
    EXPECT_TRUE(info.running);
    // The computed markers appear only in the output, never in the echo of what was typed.
    h.type(info.id,
           "echo \"CT=$(ps -o tty= -p $$ | tr -d ' ') TT=$(tty)\"; (exec 3</dev/tty && echo OPEN-$((40+2)))\n");
    std::string seen = plainOf(h.until(info.id, "OPEN-42"));
    EXPECT_NE(seen.find("OPEN-42"), std::string::npos) << seen;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(seen, m, std::regex("CT=(pts/[0-9]+) TT=/dev/(pts/[0-9]+)"))) << seen;
    EXPECT_EQ(m[1].str(), m[2].str());
  }
}

TEST(Terminals, CtrlCEndsTheForegroundJob) {
  for (const auto& shell : kShells) {
    SCOPED_TRACE(shell);
    TerminalsHarness h(shell);
    auto info = h.terminals->open(80, 24, std::nullopt);
    h.type(info.id, "sleep 100\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    h.type(info.id, "\x03");
    h.type(info.id, "echo DONE-$((1+1))\n");
    std::string seen = h.until(info.id, "DONE-2", 5);
    EXPECT_NE(seen.find("DONE-2"), std::string::npos) << seen;
  }
}

TEST(Terminals, WindowSizesAreClampedAndChanged) {
  struct Case {
    int64_t cols, rows;
    std::string size;
  };
  const std::vector<Case> cases{
      {5, 2, "4 10"}, {70'000, 30, "30 65535"}, {100, 30, "30 100"}, {60, 70'000, "65535 60"}};
  for (const auto& shell : kShells) {
    TerminalsHarness h(shell);
    for (const auto& c : cases) {
      SCOPED_TRACE(shell + " " + c.size);
      auto info = h.terminals->open(c.cols, c.rows, std::nullopt, "stty size");
      auto [seen, code] = h.finished(info.id);
      EXPECT_EQ(code, 0);
      EXPECT_NE(plainOf(seen).find(c.size + "\n"), std::string::npos) << seen;
    }
    SCOPED_TRACE(shell + " resized");
    auto info = h.terminals->open(80, 24, std::nullopt);
    h.terminals->resize(info.id, 500, 300);
    h.type(info.id, "stty size; echo END-$((2+3))\n");
    std::string seen = plainOf(h.until(info.id, "END-5"));
    EXPECT_NE(seen.find("300 500\n"), std::string::npos) << seen;
  }
}

TEST(Terminals, ExitCodesAndSignals) {
  struct Case {
    std::string command;
    int32_t code;
  };
  const std::vector<Case> cases{{"exit 3", 3}, {"exec /bin/sh -c 'kill -HUP $$'", 129}, {"true", 0}};
  for (const auto& shell : kShells) {
    TerminalsHarness h(shell);
    for (const auto& c : cases) {
      SCOPED_TRACE(shell + ": " + c.command);
      auto info = h.terminals->open(60, 30, std::nullopt, c.command);
      EXPECT_EQ(info.title, c.command);
      auto [seen, code] = h.finished(info.id);
      EXPECT_EQ(code, c.code) << seen;
      auto listed = h.terminals->list();
      ASSERT_FALSE(listed.empty());
      EXPECT_EQ(listed.front().id, info.id);  // newest first
      EXPECT_FALSE(listed.front().running);
      EXPECT_EQ(listed.front().exitCode, c.code);
      // An exited terminal takes no keys and no sizes, but its output stays readable.
      EXPECT_EQ(failureOf([&] { h.type(info.id, "x"); }), ServiceError::Kind::notFound);
      EXPECT_EQ(failureOf([&] { h.terminals->resize(info.id, 80, 24); }), ServiceError::Kind::notFound);
    }
  }
}

TEST(Terminals, FoldersTitlesAndEnvironment) {
  TerminalsHarness h;
  std::filesystem::create_directories(h.home.path() / "proj" / "sub");
  h.home.writeFile("afile", "x");
  ScopedEnv a("TARNWICK_SECRET", "1"), b("MIRROW_THING", "1"), c("CLAUDECODE", "1"), d("CLAUDE_CODE_ENTRY", "1"),
      e("KEEP_ME", "kept"), f("TERM", "dumb");
  struct Case {
    std::optional<std::string> cwd;
    std::string shown;
  };
  const std::vector<Case> good{{std::nullopt, "~"},
                               {"~", "~"},
                               {"~/proj/sub", "~/proj/sub"},
                               {(h.home.path() / "proj").string(), "~/proj"},
                               {"/tmp", "/tmp"}};
  for (const auto& c : good) {
    SCOPED_TRACE(c.shown);
    auto info = h.terminals->open(60, 30, c.cwd, "pwd");
    EXPECT_EQ(info.cwd, c.shown);
    auto [seen, code] = h.finished(info.id);
    EXPECT_EQ(code, 0);
  }
  for (const std::string& bad :
       std::vector<std::string>{"~/missing", (h.home.path() / "afile").string(), std::string("/nonexistent/x")}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(failureOf([&] { h.terminals->open(60, 30, bad); }), ServiceError::Kind::badRequest);
  }
  std::string long70(70, 'y');
  auto titled = h.terminals->open(60, 30, std::nullopt, "echo " + long70);
  EXPECT_EQ(titled.title, ("echo " + long70).substr(0, 60));

  auto env = h.terminals->open(60, 30, std::nullopt, "env");
  std::string text = plainOf(h.finished(env.id).first);
  for (const std::string gone :
       std::vector<std::string>{"TARNWICK_SECRET=", "MIRROW_THING=", "CLAUDECODE=", "CLAUDE_CODE_ENTRY="})
    EXPECT_EQ(text.find("\n" + gone), std::string::npos) << gone;
  for (const std::string& there : std::vector<std::string>{
           "KEEP_ME=kept\n", "TERM=xterm-256color\n", "COLORTERM=truecolor\n", "HOME=" + h.home.path().string() + "\n",
           "SHELL=/usr/bin/bash\n", "MIRROW_TERMINAL=1\n"})
    EXPECT_NE(text.find(there), std::string::npos) << there;
}

TEST(Terminals, TheRingKeepsTheLastTwoMebibytesWithOffsetsIntact) {
  TerminalsHarness h;
  auto info = h.terminals->open(60, 30, std::nullopt, "head -c 3000000 /dev/zero");
  auto [seen, code] = h.finished(info.id);
  ASSERT_EQ(code, 0);
  auto all = h.output(info.id, 0, 0);
  EXPECT_EQ(all.start, 3'000'000 - 2'097'152);
  EXPECT_EQ(all.next, 3'000'000);
  EXPECT_EQ(all.more, false);
  EXPECT_EQ(base64::decode(all.data)->size(), 2'097'152u);
  // A limit holds bytes back and says so; past the end there is nothing.
  auto ten = h.output(info.id, 2'999'975, 0, 10);
  EXPECT_EQ(base64::decode(ten.data)->size(), 10u);
  EXPECT_EQ(ten.start, 2'999'975);
  EXPECT_EQ(ten.next, 2'999'985);
  EXPECT_EQ(ten.more, true);
  auto beyond = h.output(info.id, 3'500'000, 0);
  EXPECT_EQ(beyond.data, "");
  EXPECT_EQ(beyond.start, 3'500'000);
  EXPECT_EQ(beyond.next, 3'000'000);
  EXPECT_EQ(failureOf([&] { h.output(info.id, -1, 0); }), ServiceError::Kind::badRequest);
  EXPECT_EQ(failureOf([&] { h.output("no-such-terminal", 0, 0); }), ServiceError::Kind::notFound);
}

TEST(Terminals, TheLongPollWaitsForOutputAndEndsWhenClosed) {
  TerminalsHarness h;
  auto info = h.terminals->open(60, 30, std::nullopt, "sleep 1; printf LATE; sleep 100");
  // Nothing yet: "wait" 0 answers at once, empty, with next unchanged.
  auto now = h.output(info.id, 0, 0);
  EXPECT_EQ(now.data, "");
  EXPECT_EQ(now.next, 0);
  EXPECT_TRUE(now.running);
  // A wait answers as soon as output comes.
  auto t0 = std::chrono::steady_clock::now();
  auto late = h.output(info.id, 0, 20);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_EQ(base64::decode(late.data), "LATE");
  // A wait on the end is ended by the close, with its own failure; later calls are 404.
  auto pending = test::start(h.pool.get_executor(), h.terminals->output(info.id, late.next, 20, 100));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  h.terminals->close(info.id);
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(3)), std::future_status::ready);
  EXPECT_THROW(pending.get(), remote::TerminalClosed);
  EXPECT_EQ(failureOf([&] { h.output(info.id, 0, 0); }), ServiceError::Kind::notFound);
  EXPECT_EQ(failureOf([&] { h.terminals->close(info.id); }), ServiceError::Kind::notFound);
  EXPECT_TRUE(h.terminals->list().empty());
}

// Output waits are cut to 25 seconds and run waits to 120, whatever the caller asks; nonsense is no
// wait. Seen with a second of 20 ms: a wait cut short answers well before the uncut wait would.
TEST(Terminals, WaitsAreCutToTheirLongest) {
  Terminals::Timing timing;
  timing.second = std::chrono::milliseconds(20);
  TerminalsHarness h("/usr/bin/bash", timing);
  auto quiet = h.terminals->open(60, 30, std::nullopt, "sleep 100");
  h.terminals->request(RunInfo{"undecided", "true", "~", std::nullopt});
  const int64_t end = h.output(quiet.id, 0, 0).next;
  struct Case {
    const char* what;
    double asked;
    double seconds;  // how long the wait lasts, in the registry's seconds
  };
  const Case cases[] = {
      {"output", 100, 25}, {"output", 10, 10}, {"output", -3, 0}, {"output", std::nan(""), 0},
      {"run", 500, 120},   {"run", 30, 30},    {"run", -1, 0},    {"run", std::numeric_limits<double>::infinity(), 120},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " " + std::to_string(c.asked));
    const auto t0 = std::chrono::steady_clock::now();
    if (std::string(c.what) == "output") {
      auto out = h.output(quiet.id, end, c.asked);
      EXPECT_EQ(out.data, "");
      EXPECT_EQ(out.next, end);
    } else {
      EXPECT_EQ(h.wait("undecided", c.asked).state, RunStatus::State::waiting);
    }
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double expected = c.seconds * timing.second.count();
    EXPECT_GE(took, expected);
    EXPECT_LT(took, expected + 1.0);
  }
}

TEST(Terminals, InputLimitsAndAFullTerminal) {
  Terminals::Timing timing;
  timing.writeGiveUp = std::chrono::milliseconds(1500);
  TerminalsHarness h("/usr/bin/bash", timing);
  auto cat = h.terminals->open(60, 30, std::nullopt, "stty raw -echo; cat > /dev/null");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  h.type(cat.id, std::string(Terminals::kMostInput, 'a'));
  EXPECT_EQ(failureOf([&] { h.type(cat.id, std::string(Terminals::kMostInput + 1, 'a')); }),
            ServiceError::Kind::badRequest);
  EXPECT_EQ(failureOf([&] { h.type("no-such-terminal", "x"); }), ServiceError::Kind::notFound);

  // A program that never reads (in raw mode: a line editor throws away what overflows a line): the
  // terminal fills, and the input is refused after the wait.
  auto deaf = h.terminals->open(60, 30, std::nullopt, "stty raw -echo; sleep 100");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::optional<ServiceError::Kind> refused;
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 8 && !refused; ++i) {
    t0 = std::chrono::steady_clock::now();
    try {
      h.type(deaf.id, std::string(Terminals::kMostInput, 'b'));
    } catch (const ServiceError& e) {
      refused = e.kind();
    }
  }
  EXPECT_EQ(refused, ServiceError::Kind::busy);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1400));
}

// Approvals and phones open terminals from many threads at once: each still starts, on a terminal
// of its own.
TEST(Terminals, TerminalsOpenedAtOnceEachGetTheirOwn) {
  TerminalsHarness h;
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::string> ids(Terminals::kMostRunning);
    std::atomic<int> ready{0};
    std::vector<std::thread> openers;
    for (size_t i = 0; i < ids.size(); ++i)
      openers.emplace_back([&, i] {
        ready.fetch_add(1);
        while (ready.load() < static_cast<int>(ids.size())) {
        }
        try {
          ids[i] = h.terminals->open(60, 30, std::nullopt, "tty").id;
        } catch (const std::exception& e) {
          ADD_FAILURE() << "open " << i << ": " << e.what();
        }
      });
    for (auto& t : openers) t.join();
    std::set<std::string> names;
    for (const auto& id : ids) {
      if (id.empty()) continue;
      auto [out, code] = h.finished(id);
      EXPECT_EQ(code, 0) << out;
      names.insert(plainOf(out));
      h.terminals->close(id);
    }
    EXPECT_EQ(names.size(), ids.size());
  }
}

TEST(Terminals, AtMostTwelveRunAndThirtyTwoExitedAreKept) {
  TerminalsHarness h;
  std::vector<std::string> running;
  for (size_t i = 0; i < Terminals::kMostRunning; ++i)
    running.push_back(h.terminals->open(60, 30, std::nullopt, "sleep 100").id);
  EXPECT_EQ(failureOf([&] { h.terminals->open(60, 30, std::nullopt); }), ServiceError::Kind::tooMany);
  h.terminals->close(running.back());
  running.pop_back();
  // Exited terminals do not count toward the twelve; the oldest of them go past 32.
  std::vector<std::string> exited;
  for (int i = 0; i < 36; ++i) {
    auto info = h.terminals->open(60, 30, std::nullopt, "true");
    exited.push_back(info.id);
    h.finished(info.id);
  }
  EXPECT_TRUE(eventually([&] { return h.terminals->keptTerminals() == 11 + 32; }, std::chrono::seconds(5)));
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(h.terminals->exists(exited[i])) << i;
  for (size_t i = 4; i < exited.size(); ++i) EXPECT_TRUE(h.terminals->exists(exited[i])) << i;
}

TEST(Terminals, CloseHangsUpAndKillsWhatIgnoresIt) {
  struct Case {
    std::string command;
    bool survivesHangUp;
  };
  Terminals::Timing timing;
  timing.killAfter = std::chrono::milliseconds(1500);
  TerminalsHarness h("/usr/bin/bash", timing);
  for (const auto& c : {Case{"sleep 100", false}, Case{"trap '' HUP; while :; do sleep 0.1; done", true}}) {
    SCOPED_TRACE(c.command);
    auto info = h.terminals->open(60, 30, std::nullopt, c.command);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    pid_t pid = *h.terminals->pidOf(info.id);
    h.terminals->close(info.id);
    auto gone = [pid] { return ::kill(pid, 0) != 0; };
    if (c.survivesHangUp) {
      std::this_thread::sleep_for(std::chrono::milliseconds(700));
      EXPECT_FALSE(gone());
    }
    EXPECT_TRUE(eventually(gone, std::chrono::seconds(5)));
  }
}

}  // namespace
}  // namespace tarnwick::test
