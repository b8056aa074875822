// The runner of the report programs, and Codex's status table from its usage meters.
#include <gtest/gtest.h>

#include <asio/any_io_executor.hpp>
#include <asio/thread_pool.hpp>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <thread>

#include "base/Errors.hpp"
#include "base/Files.hpp"
#include "core/ServiceError.hpp"
#include "support/Await.hpp"
#include "support/Eventually.hpp"
#include "support/ScopedEnv.hpp"
#include "support/TempHome.hpp"
#include "tools/SessionCommands.hpp"

namespace tarnwick::test {
namespace {

namespace fs = std::filesystem;
using Environment = std::map<std::string, std::string>;

size_t openDescriptors() {
  return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{}));
}

// Whether `pid` has left the process table (a zombie has not), within five seconds.
bool gone(pid_t pid) {
  return test::eventually([&] { return !fs::exists("/proc/" + std::to_string(pid)); }, std::chrono::seconds(5));
}

// Whether the descriptors are back to `count` within five seconds.
bool descriptorsBackTo(size_t count) {
  return test::eventually([&] { return openDescriptors() <= count; }, std::chrono::seconds(5));
}

std::string runShell(asio::thread_pool& pool, const std::string& script, const Environment& env, const fs::path& cwd,
                     double seconds) {
  return await(pool.get_executor(), SessionCommands::run("/bin/sh", {"-c", script}, cwd.string(), env, seconds));
}

TEST(SessionsRun, OutputEnvironmentAndFolder) {
  TempHome home;
  asio::thread_pool pool(2);
  struct Case {
    const char* name;
    std::string script;
    Environment env;
    std::string output;
  };
  const Case cases[] = {
      // Both streams in one pipe, in the order written; the exit status is not looked at.
      {"standard error and a failing status", "echo one; echo two >&2; echo three; exit 3", {}, "one\ntwo\nthree\n"},
      {"the working folder", "pwd", {}, home.path().string() + "\n"},
      {"invalid UTF-8 replaced", "printf 'a\\377b'", {}, "a\uFFFDb"},
      {"nothing at all", "exit 0", {}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(runShell(pool, c.script, c.env, home.path(), 10), c.output) << c.name;
  // Exactly the environment given, nothing inherited beside it.
  Environment only{{"ONLY", "this"}};
  EXPECT_EQ(await(pool.get_executor(), SessionCommands::run("/usr/bin/env", {}, home.path().string(), only, 10)),
            "ONLY=this\n");
}

// A pool's executor whose every hand-off holds the handing thread a while after the job is queued:
// the job can run, end and be answered on other threads before the one that handed it over goes on.
struct Sluggish {
  asio::thread_pool::executor_type inner;
  std::chrono::milliseconds pause;
  template <class F>
  void execute(F f) const {
    asio::execution::execute(inner, std::move(f));
    std::this_thread::sleep_for(pause);
  }
  asio::execution_context& query(asio::execution::context_t) const noexcept { return inner.context(); }
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.never;
  }
  friend bool operator==(const Sluggish& a, const Sluggish& b) noexcept { return a.inner == b.inner; }
  friend bool operator!=(const Sluggish& a, const Sluggish& b) noexcept { return !(a == b); }
};

// The answer may come, and the caller go on past the finished call, while the run is still handing
// its tasks over: the answer is the program's all the same, and nothing of the call is used after.
TEST(SessionsRun, AnAnswerThatComesBeforeTheStartHasReturned) {
  TempHome home;
  // Room for every thread held at a hand-off along the way.
  asio::thread_pool pool(32);
  const asio::any_io_executor slow = Sluggish{pool.get_executor(), std::chrono::milliseconds(200)};
  for (int i = 0; i < 4; ++i) {
    const std::string word = "run" + std::to_string(i);
    EXPECT_EQ(await(slow, SessionCommands::run("/bin/echo", {word}, home.path().string(), {}, 30)), word + "\n");
  }
}

TEST(SessionsRun, AProgramThatCannotStartIsItsFailure) {
  TempHome home;
  asio::thread_pool pool(2);
  EXPECT_THROW(
      await(pool.get_executor(), SessionCommands::run(home.path() / "missing", {}, home.path().string(), {}, 5)),
      IntegrationError);
  EXPECT_THROW(await(pool.get_executor(),
                     SessionCommands::run("/bin/sh", {"-c", "true"}, (home.path() / "no-folder").string(), {}, 5)),
               IntegrationError);
}

// A program that overruns is answered at its limit, even though it printed, and is ended and reaped
// afterwards with nothing of it left open.
TEST(SessionsRun, TheLimitAnswersOnceAndLeavesNothingBehind) {
  TempHome home;
  asio::thread_pool pool(2);
  // The pool's own descriptors (its reactor's) are there before the count.
  EXPECT_EQ(runShell(pool, "echo warm", {}, home.path(), 5), "warm\n");
  const size_t before = openDescriptors();
  const auto pidFile = home.path() / "pid";
  const auto start = std::chrono::steady_clock::now();
  try {
    runShell(pool, "echo $$ > " + pidFile.string() + "; echo early; exec sleep 30", {}, home.path(), 1);
    ADD_FAILURE() << "an overrunning program was answered with its output";
  } catch (const ServiceError& e) {
    EXPECT_EQ(e.kind(), ServiceError::Kind::startFailed);
    EXPECT_EQ(e.message(), "The command took too long.");
  }
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(took, 0.9);
  EXPECT_LT(took, 5) << "the answer waits for no end of the program";
  auto pid = files::read(pidFile);
  ASSERT_TRUE(pid);
  EXPECT_TRUE(gone(std::stoi(*pid))) << "the program is ended and reaped";
  EXPECT_TRUE(descriptorsBackTo(before)) << openDescriptors() << " open, " << before << " before";
}

// A child the program leaves behind keeps the pipe open; the answer still comes once the program ends.
TEST(SessionsRun, AChildHoldingThePipeDoesNotHoldTheAnswer) {
  TempHome home;
  asio::thread_pool pool(2);
  const auto start = std::chrono::steady_clock::now();
  auto out = runShell(pool, "echo done; sleep 20 & exit 0", {}, home.path(), 30);
  EXPECT_EQ(out, "done\n");
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 10);
}

// --- Codex's status --------------------------------------------------------------------------------

AgentUsage::Window window(const std::string& label, std::optional<double> used, std::optional<std::string> resets) {
  AgentUsage::Window w;
  w.label = label;
  w.usedPercent = used;
  w.resetsAt = std::move(resets);
  return w;
}

TEST(CodexStatus, MetersToTable) {
  ScopedEnv zone("TZ", "Europe/Berlin");
  const std::string head = "## Codex status\n\n| Limit | Used | Resets |\n|---|---|---|";
  AgentUsage codex;
  codex.agent = "codex";
  codex.windows = {window("5 hours", 12.5, "2026-12-18T09:30:00Z"),
                   window("Week", 0.4, "2026-12-18T09:30:00.250Z"),
                   window("Limit", std::nullopt, "soon"),
                   window("Half", -0.5, std::nullopt),
                   window("Odd", std::numeric_limits<double>::quiet_NaN(), std::nullopt),
                   window("Huge", 1e300, std::nullopt)};
  codex.note = "Rate limited until 10:00.";
  EXPECT_EQ(SessionCommands::codexStatus(codex), head +
                                                     "\n| 5 hours | 13% | Fri 18 Dec, 10:30 |"
                                                     "\n| Week | 0% | \u2013 |"
                                                     "\n| Limit | \u2013 | \u2013 |"
                                                     "\n| Half | -1% | \u2013 |"
                                                     "\n| Odd | \u2013 | \u2013 |"
                                                     "\n| Huge | \u2013 | \u2013 |"
                                                     "\n\nRate limited until 10:00.");
  AgentUsage bare;
  bare.agent = "codex";
  EXPECT_EQ(SessionCommands::codexStatus(bare), head);
  EXPECT_EQ(SessionCommands::codexStatus(std::nullopt),
            "Codex hasn't reported its usage yet. It does after its next reply.");
}

TEST(SessionCommands, ChatIDsThatMayReachAProgram) {
  for (std::string_view id : {"7c1e4a2b-0000-4000-8000-000000000001", "abcdefgh", "A1-b2-C3"})
    EXPECT_TRUE(SessionCommands::isSafeChatID(id)) << id;
  for (std::string_view id : {"--resume", "-abcdefgh", "abc", "abc defgh", "abcdefgh/", ""})
    EXPECT_FALSE(SessionCommands::isSafeChatID(id)) << id;
  EXPECT_FALSE(SessionCommands::isSafeChatID(std::string(81, 'a')));
}

}  // namespace
}  // namespace tarnwick::test
