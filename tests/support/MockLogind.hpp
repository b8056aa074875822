#pragma once
// python3-dbusmock's logind on a private bus of its own, standing in for the system bus (this
// process pointed at it through DBUS_SYSTEM_BUS_ADDRESS), run by Debian's own python3; both ended by
// pid. Its method calls are logged to a file the test reads.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/Children.hpp"
#include "support/Eventually.hpp"

namespace tarnwick::test {

inline std::string shellOutput(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

inline size_t occurrencesOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

class MockLogind {
 public:
  explicit MockLogind(const std::filesystem::path& folder) : log_(folder / "logind.log") {
    for (const char* tool : {"/usr/bin/dbus-daemon", "/usr/bin/dbus-send", "/usr/bin/python3"})
      if (!std::filesystem::exists(tool))
        throw std::runtime_error(std::string(tool) + " is missing (scripts/setup installs it)");
    FILE* out = ::popen("/usr/bin/dbus-daemon --session --fork --print-address=1 --print-pid=1", "r");
    char line[512];
    std::string pid;
    if (out && std::fgets(line, sizeof line, out)) address_ = trim(line);
    if (out && std::fgets(line, sizeof line, out)) pid = trim(line);
    if (out) ::pclose(out);
    if (address_.empty() || pid.empty()) throw std::runtime_error("dbus-daemon did not start");
    busPid_ = std::atoi(pid.c_str());
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
    mock_ = std::make_unique<Child>(
        "/usr/bin/python3",
        std::vector<std::string>{"python3", "-m", "dbusmock", "--system", "-t", "logind", "-l", log_.string()});
    bool owned = eventually(
        [&] {
          return shellOutput(send("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                  "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.login1"))
                     .find("boolean true") != std::string::npos;
        },
        std::chrono::seconds(20));
    if (!owned) throw std::runtime_error("dbusmock did not take logind's name (is python3-dbusmock installed?)");
  }
  ~MockLogind() {
    mock_.reset();
    if (busPid_ > 0) {
      ::kill(busPid_, SIGTERM);
    }
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }

  std::string send(const std::string& dest, const std::string& path, const std::string& call) const {
    return "/usr/bin/dbus-send --bus='" + address_ + "' --print-reply --dest=" + dest + " " + path + " " + call +
           " 2>&1";
  }
  // The inhibitor locks the manager holds for `what`.
  size_t inhibitors(const std::string& what = "handle-lid-switch:sleep") const {
    return occurrencesOf(shellOutput(send("org.freedesktop.login1", "/org/freedesktop/login1",
                                          "org.freedesktop.login1.Manager.ListInhibitors")),
                         what);
  }
  // How often the manager was called with `member`.
  size_t calls(const std::string& member) const {
    std::ifstream in(log_);
    std::stringstream all;
    all << in.rdbuf();
    return occurrencesOf(all.str(), " " + member + " ");
  }
  // Replaces the manager's Inhibit with `code` (Python, run by the mock).
  void inhibitDoes(const std::string& code) const { managerDoes("Inhibit", "ssss", "h", code); }
  // Replaces the manager's method `member` (arguments `in`, answer `out`) with `code`.
  void managerDoes(const std::string& member, const std::string& in, const std::string& out,
                   const std::string& code) const {
    std::string reply = shellOutput(send("org.freedesktop.login1", "/org/freedesktop/login1",
                                         "org.freedesktop.DBus.Mock.AddMethod string:org.freedesktop.login1.Manager "
                                         "string:" +
                                             member + " string:" + in + " string:" + out + " string:\"" + code + "\""));
    ASSERT_EQ(reply.find("Error"), std::string::npos) << reply;
  }
  // A login session `id` of this user, active.
  void addSession(const std::string& id) const {
    std::string reply = shellOutput(send("org.freedesktop.login1", "/org/freedesktop/login1",
                                         "org.freedesktop.DBus.Mock.AddSession string:" + id + " string:seat0 uint32:" +
                                             std::to_string(::getuid()) + " string:tester boolean:true"));
    ASSERT_EQ(reply.find("Error"), std::string::npos) << reply;
  }
  // What the session's screen locker would set.
  void setLockedHint(const std::string& id, bool locked) const {
    std::string reply = shellOutput(
        send("org.freedesktop.login1", "/org/freedesktop/login1/session/" + id,
             std::string("org.freedesktop.login1.Session.SetLockedHint boolean:") + (locked ? "true" : "false")));
    ASSERT_EQ(reply.find("Error"), std::string::npos) << reply;
  }
  // The bus daemon, for a test that stops it.
  pid_t busPid() const { return busPid_; }
  const std::string& address() const { return address_; }
  std::string log() const {
    std::ifstream in(log_);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }

 private:
  static std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }
  std::filesystem::path log_;
  std::string address_;
  pid_t busPid_ = -1;
  std::unique_ptr<Child> mock_;
};

}  // namespace tarnwick::test
