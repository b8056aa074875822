#pragma once
// The real Secret Service for one test: a private session bus of its own (dbus-daemon) with an
// unlocked gnome-keyring on it, this process pointed at that bus. Each test runs as a process of its
// own, so the bus stays the only one this process ever talks to. Both daemons are ended by pid.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace tarnwick::test {

class SecretServiceBus {
 public:
  // Check `ready()` after construction: false (with `problem()`) when a daemon could not start.
  SecretServiceBus() {
    for (const char* tool : {"/usr/bin/dbus-daemon", "/usr/bin/gnome-keyring-daemon", "/usr/bin/dbus-send"})
      if (!std::filesystem::exists(tool)) {
        problem_ = std::string(tool) + " is not installed (scripts/setup installs it)";
        return;
      }
    // The bus forks into the background and prints its address, then its pid.
    FILE* out = ::popen("/usr/bin/dbus-daemon --session --fork --print-address=1 --print-pid=1", "r");
    if (!out) {
      problem_ = "dbus-daemon did not start";
      return;
    }
    char line[512];
    std::string address, pid;
    if (std::fgets(line, sizeof line, out)) address = trimmed(line);
    if (std::fgets(line, sizeof line, out)) pid = trimmed(line);
    ::pclose(out);
    if (address.empty() || pid.empty()) {
      problem_ = "dbus-daemon printed no address";
      return;
    }
    busPid_ = std::atoi(pid.c_str());
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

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
    const std::string owned =
        "/usr/bin/dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
        "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'";
    for (int i = 0; i < 200; ++i) {
      if (std::system(owned.c_str()) == 0) {
        ready_ = true;
        return;
      }
      ::usleep(50'000);
    }
    problem_ = "gnome-keyring-daemon did not take the Secret Service's name";
  }
  ~SecretServiceBus() {
    if (keyringPid_ > 0) {
      ::kill(keyringPid_, SIGTERM);
      ::waitpid(keyringPid_, nullptr, 0);
    }
    if (busPid_ > 0) ::kill(busPid_, SIGTERM);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  SecretServiceBus(const SecretServiceBus&) = delete;
  SecretServiceBus& operator=(const SecretServiceBus&) = delete;

  bool ready() const { return ready_; }
  // The bus daemon, for signals of a test's own.
  pid_t busPid() const { return busPid_; }
  const std::string& problem() const { return problem_; }

 private:
  static std::string trimmed(const char* s) {
    std::string out(s);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
    return out;
  }
  pid_t busPid_ = -1;
  pid_t keyringPid_ = -1;
  bool ready_ = false;
  std::string problem_;
};

}  // namespace tarnwick::test
