#pragma once
// The real Secret Service for one test: a private session bus of its own with an unlocked
// gnome-keyring on it, this process pointed at that bus. Both daemons are ended by pid.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/SessionBus.hpp"

namespace tarnwick::test {

class SecretServiceBus {
 public:
  // Check `ready()` after construction: false (with `problem()`) when a daemon could not start.
  SecretServiceBus() {
    if (!bus_.ready()) {
      problem_ = bus_.problem();
      return;
    }
    if (!std::filesystem::exists("/usr/bin/gnome-keyring-daemon")) {
      problem_ = "/usr/bin/gnome-keyring-daemon is not installed (scripts/setup installs it)";
      return;
    }
    // The keyring in the foreground, as our child, unlocked with a password on its input.
    int in[2];
    if (::pipe(in) != 0) {
      problem_ = "no pipe";
      return;
    }
    keyringPid_ = ::fork();
    if (keyringPid_ == 0) {
      ::dup2(in[0], 0);
      ::close(in[0]);
      ::close(in[1]);
      ::execl("/usr/bin/gnome-keyring-daemon", "gnome-keyring-daemon", "--foreground", "--unlock",
              "--components=secrets", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    (void)!::write(in[1], "pw", 2);
    ::close(in[1]);

    // The keyring joins the bus on its own time; until it owns the name the bus would start a
    // second, locked one that asks for a password.
    if (SessionBus::owned("org.freedesktop.secrets")) {
      ready_ = true;
      return;
    }
    problem_ = "gnome-keyring-daemon did not take the Secret Service's name";
  }
  ~SecretServiceBus() {
    if (keyringPid_ > 0) {
      ::kill(keyringPid_, SIGTERM);
      ::waitpid(keyringPid_, nullptr, 0);
    }
  }
  SecretServiceBus(const SecretServiceBus&) = delete;
  SecretServiceBus& operator=(const SecretServiceBus&) = delete;

  bool ready() const { return ready_; }
  // The bus daemon, for signals of a test's own.
  pid_t busPid() const { return bus_.pid(); }
  const std::string& problem() const { return problem_; }

 private:
  SessionBus bus_;
  pid_t keyringPid_ = -1;
  bool ready_ = false;
  std::string problem_;
};

}  // namespace tarnwick::test
