// The lid keep-awake against python3-dbusmock's logind on a private bus of its own, over power
// supply and lid files of the test's own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/Power.hpp"
#include "remote/LidAwake.hpp"
#include "support/Children.hpp"
#include "support/Eventually.hpp"
#include "support/MockLogind.hpp"
#include "support/PowerHome.hpp"
#include "support/TempHome.hpp"

namespace tarnwick::test {
namespace {

namespace fs = std::filesystem;

struct Machine : PowerHome {
  void want(bool wanted) const {
    if (wanted)
      write(remote::LidAwake::wantedFile(home.path()), "");
    else
      fs::remove(remote::LidAwake::wantedFile(home.path()));
  }
};

TEST(Power, Readings) {
  Machine m;
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // under the supplies folder
    std::string lid;                                         // the state file's text; empty: none
    platform::PowerReading expected;
  };
  const std::vector<Case> cases = {
      {"no supply at all: a desktop", {}, "", {true, std::nullopt, std::nullopt}},
      {"mains online",
       {{"AC/type", "Mains"}, {"AC/online", "1"}, {"BAT0/type", "Battery"}, {"BAT0/capacity", "55"}},
       "state:      open",
       {true, 55, false}},
      {"on battery, lid closed",
       {{"AC/type", "Mains"}, {"AC/online", "0"}, {"BAT0/type", "Battery"}, {"BAT0/capacity", "18"}},
       "state:      closed",
       {false, 18, true}},
      {"USB power", {{"usb/type", "USB"}, {"usb/online", "1"}}, "", {true, std::nullopt, std::nullopt}},
      {"a mouse's battery is not the machine's",
       {{"hid/type", "Battery"}, {"hid/scope", "Device"}, {"hid/capacity", "90"}},
       "",
       {true, std::nullopt, std::nullopt}},
      {"charge now over full",
       {{"BAT1/type", "Battery"}, {"BAT1/energy_now", "30000"}, {"BAT1/energy_full", "40000"}},
       "",
       {false, 75, std::nullopt}},
      {"capacity abc", {{"BAT1/type", "Battery"}, {"BAT1/capacity", "abc"}}, "", {false, std::nullopt, std::nullopt}},
      {"a full charge of 0",
       {{"BAT1/type", "Battery"}, {"BAT1/charge_now", "10"}, {"BAT1/charge_full", "0"}},
       "",
       {false, std::nullopt, std::nullopt}},
      {"a garbled lid", {}, "lid is shut", {true, std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    fs::remove_all(m.supplies);
    fs::remove_all(m.lids);
    fs::create_directories(m.supplies);
    for (const auto& [file, text] : c.files) m.write(m.supplies / file, text + "\n");
    if (!c.lid.empty()) m.write(m.lids / "LID0" / "state", c.lid + "\n");
    auto r = platform::Power(m.supplies, m.lids).read();
    EXPECT_EQ(r.onCharger, c.expected.onCharger) << c.name;
    EXPECT_EQ(r.batteryPercent, c.expected.batteryPercent) << c.name;
    EXPECT_EQ(r.lidClosed, c.expected.lidClosed) << c.name;
  }
}

TEST(LidAwake, EdgeList) {
  Machine m;
  MockLogind logind(m.home.path());
  remote::LidAwake lid(m.home.path(), platform::Power(m.supplies, m.lids));
  struct Step {
    const char* name;
    bool wanted;
    std::optional<bool> mains;
    std::optional<int> battery;
    bool closed;
    bool holds;
    size_t inhibitCalls;  // so far
    size_t suspends;      // so far
  };
  const Step steps[] = {
      {"no marker: nothing at all", false, false, 10, true, false, 0, 0},
      {"marker, on the charger: the lock", true, true, 50, false, true, 1, 0},
      {"held: not asked again", true, true, 50, false, true, 1, 0},
      {"battery at 21 %: still allowed", true, false, 21, true, true, 1, 0},
      {"20 % with the lid open: given back", true, false, 20, false, false, 1, 0},
      {"20 % with the lid closed: sleep", true, false, 20, true, false, 1, 1},
      {"no supply at all counts as the charger", true, std::nullopt, std::nullopt, true, true, 2, 1},
      {"the marker gone: given back", false, true, 50, false, false, 2, 1},
  };
  for (const auto& s : steps) {
    m.want(s.wanted);
    m.set(s.mains, s.battery, s.closed);
    lid.apply();
    EXPECT_EQ(lid.holding(), s.holds) << s.name;
    EXPECT_TRUE(eventually([&] { return logind.inhibitors() == (s.holds ? 1u : 0u); }, std::chrono::seconds(5)))
        << s.name << ": the manager holds " << logind.inhibitors();
    EXPECT_TRUE(eventually([&] { return logind.calls("Inhibit") == s.inhibitCalls; }, std::chrono::seconds(5)))
        << s.name << ": " << logind.calls("Inhibit") << " Inhibit calls";
    EXPECT_TRUE(eventually([&] { return logind.calls("Suspend") == s.suspends; }, std::chrono::seconds(5)))
        << s.name << ": " << logind.calls("Suspend") << " Suspend calls";
  }

  // systemd's own tool on the same bus sees the lock while it is held.
  m.want(true);
  m.set(true, 80, false);
  lid.apply();
  std::string listed =
      shellOutput("DBUS_SYSTEM_BUS_ADDRESS='" + logind.address() + "' /usr/bin/systemd-inhibit --list 2>&1");
  EXPECT_NE(listed.find("handle-lid-switch"), std::string::npos) << listed;
  lid.release();
  EXPECT_TRUE(eventually([&] { return logind.inhibitors() == 0u; }, std::chrono::seconds(5)));

  // Refused by the manager: nothing is kept awake, yet a low battery with the lid closed still sleeps.
  logind.inhibitDoes("raise dbus.exceptions.DBusException('no', name='org.freedesktop.DBus.Error.AccessDenied')");
  lid.apply();
  EXPECT_FALSE(lid.holding());
  size_t suspends = logind.calls("Suspend");
  m.set(false, 10, true);
  lid.apply();
  EXPECT_TRUE(eventually([&] { return logind.calls("Suspend") == suspends + 1; }, std::chrono::seconds(5)));
}

TEST(LidAwake, ASilentManagerCostsAPassAtMostItsTimeLimit) {
  Machine m;
  MockLogind logind(m.home.path());
  logind.inhibitDoes("__import__('time').sleep(9)");
  remote::LidAwake lid(m.home.path(), platform::Power(m.supplies, m.lids));
  m.want(true);
  m.set(true, 80, false);
  const auto began = std::chrono::steady_clock::now();
  lid.apply();
  const auto spent = std::chrono::steady_clock::now() - began;
  EXPECT_FALSE(lid.holding());
  EXPECT_GE(spent, std::chrono::milliseconds(4500));
  EXPECT_LT(spent, std::chrono::milliseconds(8000));
}

}  // namespace
}  // namespace tarnwick::test
