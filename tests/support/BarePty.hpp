#pragma once
// The program on a bare pseudo-terminal of rows × cols, with no terminal emulator between: the test
// reads every byte the program writes, types bytes, resizes the window, reads the terminal's modes,
// signals the program and closes the master side (which ends the program's input). By default the
// terminal is not the program's controlling terminal; with `controlling` it is, as in a login.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/Eventually.hpp"

namespace tarnwick::test {

class BarePty {
 public:
  BarePty(const std::vector<std::string>& args, const std::map<std::string, std::string>& env, int rows, int cols,
          bool controlling = false, const std::string& cwd = "") {
    winsize ws{};
    ws.ws_row = static_cast<unsigned short>(rows);
    ws.ws_col = static_cast<unsigned short>(cols);
    int slave = -1;
    if (::openpty(&master_, &slave, nullptr, nullptr, &ws) != 0) {
      ADD_FAILURE() << "openpty failed";
      return;
    }
    ::tcgetattr(slave, &initial_);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setsid();
      if (controlling) ::ioctl(slave, TIOCSCTTY, 0);
      ::dup2(slave, 0);
      ::dup2(slave, 1);
      ::dup2(slave, 2);
      if (slave > 2) ::close(slave);
      ::close(master_);
      ::signal(SIGPIPE, SIG_DFL);
      if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(125);
      ::clearenv();
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      std::vector<std::string> all = {TARNWICK_BIN};
      all.insert(all.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (auto& a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(TARNWICK_BIN, argv.data());
      ::_exit(126);
    }
    ::close(slave);
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
  }
  ~BarePty() {
    closeMaster();
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  BarePty(const BarePty&) = delete;
  BarePty& operator=(const BarePty&) = delete;

  // Reads what is shown until `done`, for up to `seconds`.
  bool readUntil(const std::function<bool()>& done, double seconds = 10) {
    return test::eventually(
        [&] {
          drain();
          return done();
        },
        std::chrono::duration<double>(seconds));
  }
  // Reads what the program wrote so far.
  void drain() {
    char buf[65536];
    for (;;) {
      ssize_t n = master_ >= 0 ? ::read(master_, buf, sizeof buf) : -1;
      if (n <= 0) break;
      shown_.append(buf, static_cast<size_t>(n));
    }
  }
  // Types `bytes` (all of them, however long).
  void write(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size() && master_ >= 0) {
      ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      // The program reads slower than we type: take what it wrote meanwhile so it never blocks.
      drain();
      ::usleep(1000);
    }
  }
  void resize(int rows, int cols) {
    winsize ws{};
    ws.ws_row = static_cast<unsigned short>(rows);
    ws.ws_col = static_cast<unsigned short>(cols);
    ::ioctl(master_, TIOCSWINSZ, &ws);
  }
  // The terminal's attributes now, and as they were before the program started.
  termios attributes() const {
    termios t{};
    ::tcgetattr(master_, &t);
    return t;
  }
  const termios& initialAttributes() const { return initial_; }
  void signal(int sig) const { ::kill(pid_, sig); }
  pid_t pid() const { return pid_; }
  void closeMaster() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }
  // The exit status (128 + the signal when one ended it), waiting up to `seconds`.
  std::optional<int> status(double seconds = 10) {
    if (status_) return status_;
    test::eventually(
        [&] {
          drain();
          int ws = 0;
          if (::waitpid(pid_, &ws, WNOHANG) != pid_) return false;
          status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
          return true;
        },
        std::chrono::duration<double>(seconds));
    drain();
    return status_;
  }
  const std::string& shown() const { return shown_; }

 private:
  int master_ = -1;
  pid_t pid_ = -1;
  termios initial_{};
  std::optional<int> status_;
  std::string shown_;
};

}  // namespace tarnwick::test
