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
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/Json.hpp"
#include "chats/LiveTerminals.hpp"
#include "support/Eventually.hpp"
#include "support/TempHome.hpp"

extern char** environ;

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

// A child of the test started with posix_spawn in a process group of its own (or a session); the
// group is killed and the child reaped at the end.
class Child {
 public:
  struct Options {
    std::vector<std::string> environment;  // NAME=value pairs added to this process's environment
    bool newSession = false;
    std::optional<std::string> terminal;  // a terminal opened as standard input (after the new session)
    int input = -1;                       // else a descriptor for standard input (-1: /dev/null)
  };
  Child(std::vector<std::string> argv, const Options& options) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.insert(env.end(), options.environment.begin(), options.environment.end());
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.terminal) {
      posix_spawn_file_actions_addopen(&actions, 0, options.terminal->c_str(), O_RDWR, 0);
    } else if (options.input >= 0) {
      posix_spawn_file_actions_adddup2(&actions, options.input, 0);
    } else {
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, options.newSession ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP);
    if (::posix_spawn(&pid_, args[0], &actions, &attributes, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  int32_t pid() const { return pid_; }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // For a child that something else reaped: its group is still killed, its pid never waited for.
  void reaped() {
    if (pid_ > 0) ::kill(-pid_, SIGKILL);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

class LiveClient : public ::testing::Test {
 protected:
  fs::path live() const { return home.state() / "live"; }
  fs::path socketOf(int32_t pid) const { return live() / (std::to_string(pid) + ".sock"); }
  LiveRecord record(int32_t pid, std::string agent = "claude") const {
    LiveRecord r;
    r.pid = pid;
    r.agent = std::move(agent);
    r.cwd = home.path().string();
    r.startedAt = *Date::parseIso("2026-12-01T10:00:00Z");
    r.socket = socketOf(pid).string();
    return r;
  }
  void writeRecord(const std::string& name, const LiveRecord& r) const {
    home.writeFile(fs::path(".tarnwick/live") / name, json::encode(r));
  }

  test::TempHome home;
};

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
  EXPECT_EQ(LiveTerminals::runningAccount(r), std::nullopt);
  EXPECT_EQ(LiveTerminals::cachedRunningAccount(r), std::nullopt);

  ASSERT_EQ(::write(feed[1], "go\n", 3), 3);
  ::close(feed[1]);
  EXPECT_TRUE(
      test::eventually([&] { return LiveTerminals::cachedRunningAccount(r) == "work2"; }, std::chrono::seconds(5)));
  // Once found it stays, even when the processes are gone.
  wrapper.stop();
  EXPECT_EQ(LiveTerminals::runningAccount(r), std::nullopt);
  EXPECT_EQ(LiveTerminals::cachedRunningAccount(r), "work2");
}

}  // namespace
}  // namespace tarnwick
