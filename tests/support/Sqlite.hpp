#pragma once
// The real sqlite3 program for tests: databases written by the engine the agents use, and a process
// holding a database's lock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/Process.hpp"

extern char** environ;

namespace tarnwick::test {

// The real sqlite3 program: the Codex database in these tests is written by the engine Codex uses.
inline std::string sqlite3Program() {
  auto found = process::find("sqlite3");
  EXPECT_TRUE(found) << "the sqlite3 program is needed (scripts/setup installs it)";
  return found.value_or("/usr/bin/sqlite3");
}

inline void sqlite(const std::filesystem::path& db, const std::vector<std::string>& statements) {
  std::vector<std::string> args{db.string()};
  args.insert(args.end(), statements.begin(), statements.end());
  auto result = process::run(sqlite3Program(), args, {.timeout = 30});
  ASSERT_EQ(result.status, 0) << result.output;
}

// A sqlite3 process holding an exclusive lock on a database until it is destroyed.
class LockHolder {
 public:
  explicit LockHolder(const std::filesystem::path& db)
      : LockHolder(db, "PRAGMA locking_mode=EXCLUSIVE;\nBEGIN EXCLUSIVE;\nSELECT count(*) FROM threads;\n") {}
  // `script` takes the lock (and may write); the holder waits until it has run.
  LockHolder(const std::filesystem::path& db, const std::string& lockScript) {
    int in[2], out[2];
    // Close-on-exec, so no other child (a service under test) keeps sqlite3's input open.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string program = sqlite3Program();
    std::string path = db.string();
    char* argv[] = {program.data(), path.data(), nullptr};
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = out[0];
    std::string script = lockScript + "SELECT 'locked';\n";
    if (::write(input_, script.data(), script.size()) != static_cast<ssize_t>(script.size())) return;
    std::string seen;
    char buffer[256];
    while (seen.find("locked\n") == std::string::npos) {
      ssize_t n = ::read(output_, buffer, sizeof buffer);
      if (n <= 0) return;
      seen.append(buffer, static_cast<size_t>(n));
    }
    locked_ = true;
  }
  ~LockHolder() {
    if (input_ >= 0) ::close(input_);  // end of input: sqlite3 rolls back and exits
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (output_ >= 0) ::close(output_);
  }
  bool locked() const { return locked_; }

 private:
  pid_t pid_ = -1;
  int input_ = -1, output_ = -1;
  bool locked_ = false;
};

}  // namespace tarnwick::test
