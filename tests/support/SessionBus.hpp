#pragma once
// A private session bus for one test (dbus-daemon), this process pointed at it through
// DBUS_SESSION_BUS_ADDRESS, so every program the test starts talks to it and to nothing of the
// machine's. Each test runs as a process of its own, so the bus stays the only one it ever talks to.
// The daemon is ended by pid.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace tarnwick::test {

class SessionBus {
 public:
  // Check `ready()` after construction: false (with `problem()`) when the bus could not start.
  // Without `activation` the bus starts no service by itself (the machine's service files are not
  // read): a name is there only while a program of the test holds it.
  explicit SessionBus(bool activation = true) {
    for (const char* tool : {"/usr/bin/dbus-daemon", "/usr/bin/dbus-send"})
      if (!std::filesystem::exists(tool)) {
        problem_ = std::string(tool) + " is not installed (scripts/setup installs it)";
        return;
      }
    std::string config = "--session";
    if (!activation) {
      char folder[] = "/tmp/tarnwick-bus-XXXXXX";
      if (!::mkdtemp(folder)) {
        problem_ = "no folder for the bus's configuration";
        return;
      }
      configFolder_ = folder;
      const auto file = configFolder_ / "session.conf";
      FILE* f = std::fopen(file.c_str(), "w");
      if (!f) {
        problem_ = "the bus's configuration could not be written";
        return;
      }
      std::fputs(
          "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
          " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
          "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen><auth>EXTERNAL</auth>\n"
          "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
          "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n",
          f);
      std::fclose(f);
      config = "--config-file=" + file.string();
    }
    // The bus forks into the background and prints its address, then its pid.
    FILE* out = ::popen(("/usr/bin/dbus-daemon " + config + " --fork --print-address=1 --print-pid=1").c_str(), "r");
    if (!out) {
      problem_ = "dbus-daemon did not start";
      return;
    }
    char line[512];
    std::string pid;
    if (std::fgets(line, sizeof line, out)) address_ = trimmed(line);
    if (std::fgets(line, sizeof line, out)) pid = trimmed(line);
    ::pclose(out);
    if (address_.empty() || pid.empty()) {
      problem_ = "dbus-daemon printed no address";
      return;
    }
    busPid_ = std::atoi(pid.c_str());
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    ready_ = true;
  }
  ~SessionBus() {
    if (busPid_ > 0) ::kill(busPid_, SIGTERM);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    std::error_code ignored;
    if (!configFolder_.empty()) std::filesystem::remove_all(configFolder_, ignored);
  }
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  bool ready() const { return ready_; }
  const std::string& problem() const { return problem_; }
  const std::string& address() const { return address_; }
  pid_t pid() const { return busPid_; }

  // Whether `name` gets an owner on the bus within about 10 s.
  static bool owned(const std::string& name) {
    const std::string ask =
        "/usr/bin/dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
        "org.freedesktop.DBus.NameHasOwner string:" +
        name + " 2>/dev/null | grep -q 'boolean true'";
    for (int i = 0; i < 200; ++i) {
      if (std::system(ask.c_str()) == 0) return true;
      ::usleep(50'000);
    }
    return false;
  }

 private:
  static std::string trimmed(const char* s) {
    std::string out(s);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
    return out;
  }
  std::filesystem::path configFolder_;
  std::string address_;
  pid_t busPid_ = -1;
  bool ready_ = false;
  std::string problem_;
};

}  // namespace tarnwick::test
