// The account a live terminal's agent runs under, read from a real process's environment through
// the variable its agent's adapter names, and remembered once found. Processes are real children of
// the test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/Date.hpp"
#include "base/Json.hpp"
#include "chats/LiveTerminals.hpp"
#include "support/Eventually.hpp"
#include "support/LiveClientFixture.hpp"
#include "support/TempHome.hpp"

extern char** environ;

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

// The shared pieces under the names these tests use.
using Child = test::GroupChild;
class LiveClient : public test::LiveClientFixture {};

TEST_F(LiveClient, TheAccountComesFromTheAgentsEnvironment) {
  const std::string accounts = home.path().string() + "/.tarnwick/accounts";
  struct Case {
    const char* what;
    std::string agent;
    std::string variable;  // what the agent runs with; empty: nothing
    std::optional<std::string> account;
  } cases[] = {
      {"an account folder", "claude", "CLAUDE_CONFIG_DIR=" + accounts + "/claude/work2", "work2"},
      {"with a slash at the end", "claude", "CLAUDE_CONFIG_DIR=" + accounts + "/claude/work2/", "work2"},
      {"a folder in the home folder", "claude", "CLAUDE_CONFIG_DIR=" + home.path().string() + "/.claude-other", "main"},
      {"no variable", "claude", "", "main"},
      {"Codex reads its own variable", "codex", "CODEX_HOME=" + accounts + "/codex/a1b2c3d4", "a1b2c3d4"},
      {"Codex ignores Claude's", "codex", "CLAUDE_CONFIG_DIR=" + accounts + "/claude/work2", "main"},
  };
  for (const auto& c : cases) {
    // The wrapper's own environment has nothing to say; its child, the agent, runs with the variable.
    std::string agentCommand = "unset CLAUDE_CONFIG_DIR CODEX_HOME; " +
                               (c.variable.empty() ? "" : "export '" + c.variable + "'; ") + "exec /bin/sleep 30";
    Child wrapper({"/bin/sh", "-c", "/bin/sh -c \"" + agentCommand + "\" & wait"},
                  {.environment = {"CLAUDE_CONFIG_DIR=/nowhere/accounts/claude/wrong", "CODEX_HOME=/nowhere/x"}});
    ASSERT_GT(wrapper.pid(), 0);
    std::optional<std::string> account;
    test::eventually(
        [&] {
          account = LiveTerminals::runningAccount(record(wrapper.pid(), c.agent));
          return account == c.account;
        },
        std::chrono::seconds(5));
    EXPECT_EQ(account, c.account) << c.what;
  }
}

TEST_F(LiveClient, AnAccountIsRememberedOnlyOnceFound) {
  int feed[2];
  ASSERT_EQ(::pipe2(feed, O_CLOEXEC), 0);
  // A wrapper without a child until it reads a line. The variable is the wrapper's own, so its child
  // has it from the fork on: set only for the child, a read between the fork and the exec would see
  // the shell's environment and rightly answer "main".
  const std::string work = home.path().string() + "/.tarnwick/accounts/claude/work2";
  Child wrapper({"/usr/bin/env", "CLAUDE_CONFIG_DIR=" + work, "/bin/sh", "-c", "read line; /bin/sleep 30 & wait"},
                {.input = feed[0]});
  ::close(feed[0]);
  const LiveRecord r = record(wrapper.pid());
  LiveTerminals::AccountCache known;
  EXPECT_EQ(LiveTerminals::runningAccount(r), std::nullopt);
  EXPECT_EQ(known.account(r), std::nullopt);

  ASSERT_EQ(::write(feed[1], "go\n", 3), 3);
  ::close(feed[1]);
  EXPECT_TRUE(test::eventually([&] { return known.account(r) == "work2"; }, std::chrono::seconds(5)));
  // Once found it stays, even when the processes are gone.
  wrapper.stop();
  EXPECT_EQ(LiveTerminals::runningAccount(r), std::nullopt);
  EXPECT_EQ(known.account(r), "work2");
}

// The cache without processes: a reader that answers from a table and counts its reads.
struct Reads {
  std::map<int32_t, std::string> accounts;
  int count = 0;
  LiveTerminals::AccountCache::Find find() {
    return [this](const LiveRecord& r) -> std::optional<std::string> {
      ++count;
      auto it = accounts.find(r.pid);
      if (it == accounts.end()) return std::nullopt;
      return it->second;
    };
  }
};

LiveRecord wrapperAt(int32_t pid, const char* started) {
  LiveRecord r;
  r.pid = pid;
  r.agent = "claude";
  r.startedAt = *Date::parseIso(started);
  return r;
}

TEST(LiveAccountCache, AReusedPidIsReadAgain) {
  Reads reads;
  reads.accounts[4242] = "work2";
  LiveTerminals::AccountCache known(LiveTerminals::AccountCache::kLimit, reads.find());
  const LiveRecord first = wrapperAt(4242, "2026-12-01T10:00:00Z");
  EXPECT_EQ(known.account(first), "work2");
  // The first wrapper ended and a later one got its pid; its agent runs under another account.
  reads.accounts[4242] = "spare";
  const LiveRecord later = wrapperAt(4242, "2026-12-01T11:30:00Z");
  EXPECT_EQ(known.account(later), "spare");
  EXPECT_EQ(reads.count, 2);
  // Each is remembered as itself.
  EXPECT_EQ(known.account(first), "work2");
  EXPECT_EQ(known.account(later), "spare");
  EXPECT_EQ(reads.count, 2);
}

TEST(LiveAccountCache, KeepsAtMostItsLimitTheOldestGoingFirst) {
  Reads reads;
  for (int32_t pid = 1; pid <= 5; ++pid) reads.accounts[pid] = "a" + std::to_string(pid);
  LiveTerminals::AccountCache known(3, reads.find());
  for (int32_t pid = 1; pid <= 5; ++pid)
    EXPECT_EQ(known.account(wrapperAt(pid, "2026-12-01T10:00:00Z")), reads.accounts[pid]);
  EXPECT_EQ(known.size(), 3u);
  EXPECT_EQ(reads.count, 5);
  // 3, 4 and 5 are still known; 1 went first and is read again, which sends 3 out.
  for (int32_t pid : {3, 4, 5}) known.account(wrapperAt(pid, "2026-12-01T10:00:00Z"));
  EXPECT_EQ(reads.count, 5);
  known.account(wrapperAt(1, "2026-12-01T10:00:00Z"));
  EXPECT_EQ(reads.count, 6);
  known.account(wrapperAt(4, "2026-12-01T10:00:00Z"));
  EXPECT_EQ(reads.count, 6);
  known.account(wrapperAt(3, "2026-12-01T10:00:00Z"));
  EXPECT_EQ(reads.count, 7);
  EXPECT_EQ(known.size(), 3u);
  // The default bound.
  EXPECT_EQ(LiveTerminals::AccountCache::kLimit, 1024u);
}

TEST(LiveAccountCache, NothingFoundIsNotRemembered) {
  Reads reads;
  LiveTerminals::AccountCache known(LiveTerminals::AccountCache::kLimit, reads.find());
  const LiveRecord r = wrapperAt(77, "2026-12-01T10:00:00Z");
  EXPECT_EQ(known.account(r), std::nullopt);
  EXPECT_EQ(known.size(), 0u);
  reads.accounts[77] = "work2";
  EXPECT_EQ(known.account(r), "work2");
  EXPECT_EQ(reads.count, 2);
}

}  // namespace
}  // namespace tarnwick
