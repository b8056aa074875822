#pragma once
// Real child processes for tests that look at the process table: each is started with a chosen
// program file, argument vector and working folder, dies with the test process (PR_SET_PDEATHSIG),
// and is killed and reaped at the end of its scope; and the id of one that has just ended.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/Eventually.hpp"

namespace tarnwick::test {

// A process id that was just used and is free again.
inline int32_t deadPid() {
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

class Child {
 public:
  // Runs `program` with exactly `argv` (argv[0] included) in `cwd`; standard input is /dev/null
  // unless `keepInput`, in which case it is a pipe that stays open as long as the child lives.
  Child(const std::filesystem::path& program, std::vector<std::string> argv, const std::filesystem::path& cwd = "/",
        bool keepInput = false) {
    int in[2] = {-1, -1};
    // Close-on-exec, so that no other child started meanwhile keeps this one's input open.
    if (keepInput && ::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    // Built before the fork: the child of a process with other threads only makes system calls.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      if (keepInput) {
        ::dup2(in[0], 0);
        ::close(in[1]);
      } else {
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
      }
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 1);
      ::dup2(null, 2);
      if (::chdir(cwd.c_str()) != 0) ::_exit(126);
      ::execv(program.c_str(), args.data());
      ::_exit(127);
    }
    if (keepInput) {
      ::close(in[0]);
      input_ = in[1];
    }
  }
  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }
  // Waits until the child runs `file` (its exec is done), at most two seconds.
  bool awaitExec(const std::string& fileName) const {
    return eventually(
        [&] {
          std::error_code ec;
          auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid_) + "/exe", ec);
          std::string name = ec ? "" : exe.filename().string();
          return name == fileName || name.starts_with(fileName + " ");
        },
        std::chrono::seconds(2));
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
};

}  // namespace tarnwick::test
