#pragma once
// What the live-terminal tests share: children spawned in a process group of their own, and a
// temporary home whose live records they write.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/Date.hpp"
#include "base/Json.hpp"
#include "support/TempHome.hpp"
#include "terminal/LiveRecords.hpp"

extern char** environ;

namespace tarnwick::test {

namespace fs = std::filesystem;

// A child of the test started with posix_spawn in a process group of its own (or a session); the
// group is killed and the child reaped at the end.
class GroupChild {
 public:
  struct Options {
    std::vector<std::string> environment;  // NAME=value pairs added to this process's environment
    bool newSession = false;
    std::optional<std::string> terminal;  // a terminal opened as standard input (after the new session)
    int input = -1;                       // else a descriptor for standard input (-1: /dev/null)
  };
  GroupChild(std::vector<std::string> argv, const Options& options) {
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
  ~GroupChild() { stop(); }
  GroupChild(const GroupChild&) = delete;
  GroupChild& operator=(const GroupChild&) = delete;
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

// A temporary home with the live-terminal records folder, and records of wrappers in it.
class LiveClientFixture : public ::testing::Test {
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

  TempHome home;
};

}  // namespace tarnwick::test
