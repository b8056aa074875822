// The desktop's lock against python3-dbusmock's logind on a private bus, over power-supply files of
// the test's own, its tasks sleeping on a hand-moved clock.
#include <gtest/gtest.h>

#include <asio/thread_pool.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Files.hpp"
#include "base/Json.hpp"
#include "platform/ScreenSaver.hpp"
#include "remote/KeyShield.hpp"
#include "remote/MacLock.hpp"
#include "support/Eventually.hpp"
#include "support/FileModes.hpp"
#include "support/MockLogind.hpp"
#include "support/PowerHome.hpp"
#include "support/ScopedEnv.hpp"
#include "support/TempHome.hpp"
#include "support/VirtualDisplay.hpp"

namespace tarnwick::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One desktop: a home, a login session "c1" on the mock manager, the power supplies, a clock that
// moves only when told, and the lock with its shield (on `display`, or on none).
struct Desk : PowerHome {
  MockLogind logind{home.path()};
  ScopedEnv session{"XDG_SESSION_ID", "c1"};
  ScopedEnv display;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  asio::thread_pool pool{2};
  asio::thread_pool blocking{4};
  std::shared_ptr<remote::KeyShield> shield;
  std::shared_ptr<remote::MacLock> lock;

  explicit Desk(const std::string& displayName = "")
      : display("DISPLAY", displayName.empty() ? nullptr : displayName.c_str()) {
    logind.addSession("c1");
    set(true, std::nullopt);
    shield = std::make_shared<remote::KeyShield>(home.path(), clock, pool.get_executor());
    lock = std::make_shared<remote::MacLock>(home.path(), pool.get_executor(), blocking.get_executor(), clock, shield,
                                             power());
  }
  ~Desk() { lock->shutdown(); }

  // Moves the clock on and waits until the tasks sleep again: `sleepers` of them.
  void advance(double seconds, size_t sleepers) const {
    clock->advance(seconds);
    ASSERT_TRUE(eventually([&] { return clock->sleepers() == sleepers; }, 30s))
        << clock->sleepers() << " sleepers after " << seconds << " s, not " << sleepers;
  }
  // Locks as the route does and waits until its tasks sleep (the keep-awake watch and the guard, or
  // the guard alone): the clock is moved only once they wait on it, however late a loaded machine
  // starts them.
  remote::MacLock::Status locked(bool keepAwake, int64_t floor) const {
    auto status = lock->lockNowNow(keepAwake, floor);
    advance(0, keepAwake ? 2 : 1);
    return status;
  }
  size_t lockCalls() const { return occurrencesOf(logind.log(), "LockSession \"c1\""); }
  size_t keepAwakeLocks() const { return logind.inhibitors("idle:sleep"); }
};

TEST(MacLockState, OnlyAnObjectWithLockedTrueOrOneIsEngaged) {
  TempHome home;
  const auto file = remote::MacLock::stateFile(home.path());
  struct Case {
    const char* text;  // nullptr: no file
    bool engaged;
  };
  const std::vector<Case> cases = {
      {R"({"locked":true,"at":1.5})", true},
      {R"({"locked":1})", true},
      {R"({"locked":1.0})", true},
      {R"({"locked":false})", false},
      {R"({"locked":"true"})", false},
      {R"({"locked":2})", false},
      {R"({"locked":null})", false},
      {R"({"at":3})", false},
      {R"([true])", false},
      {R"([])", false},
      {R"(true)", false},
      {R"({"locked":true)", false},
      {"garbage", false},
      {"", false},
      {nullptr, false},
  };
  for (const auto& c : cases) {
    fs::remove(file);
    if (c.text) home.writeFile(".tarnwick/vesklock.json", c.text);
    EXPECT_EQ(remote::MacLock::veskLocked(home.path()), c.engaged) << (c.text ? c.text : "no file");
  }
}

TEST(MacLock, LockingKeepsAwakeWithAClampedFloorAndOneInhibitor) {
  Desk desk;
  struct Case {
    const char* name;
    bool keepAwake;
    int64_t floor;
    bool keepingAwake;
    int64_t stored;
  };
  // In order: each starts from what the one before left.
  const std::vector<Case> cases = {
      {"an empty body's values", true, 20, true, 20},
      {"without keep-awake the floor stays", false, 50, false, 20},
      {"a floor of 0", true, 0, true, 5},
      {"a negative floor", true, -40, true, 5},
      {"90", true, 90, true, 90},
      {"91", true, 91, true, 90},
      {"a huge floor", true, 1'000'000'000'000, true, 90},
      {"in range", true, 33, true, 33},
      {"again in range", true, 44, true, 44},
  };
  for (const auto& c : cases) {
    auto status = desk.locked(c.keepAwake, c.floor);
    EXPECT_EQ(status.keepingAwake, c.keepingAwake) << c.name;
    EXPECT_EQ(status.floor, c.stored) << c.name;
    EXPECT_EQ(status.vesk, true) << c.name;
    EXPECT_TRUE(status.locked) << c.name;
    EXPECT_TRUE(eventually([&] { return desk.keepAwakeLocks() == (c.keepingAwake ? 1u : 0u); }, 30s))
        << c.name << ": " << desk.keepAwakeLocks() << " inhibitors";
  }
  // Two inhibitors were made in all: before the lock without keep-awake, and after it; locks in a
  // row kept the one they had.
  EXPECT_EQ(desk.logind.calls("Inhibit"), 2u);
  auto listed =
      shellOutput("DBUS_SYSTEM_BUS_ADDRESS='" + desk.logind.address() + "' /usr/bin/systemd-inhibit --list 2>&1");
  EXPECT_EQ(occurrencesOf(listed, "idle:sleep"), 1u) << listed;
  EXPECT_NE(listed.find("agents keep working while the Mac is locked"), std::string::npos) << listed;

  // The state file: an object with the lock and when it was written, readable by the owner only.
  auto state = json::parse(desk.home.readFile(".tarnwick/vesklock.json"));
  EXPECT_EQ(state["locked"], true);
  EXPECT_DOUBLE_EQ(state["at"].get<double>(), desk.clock->now().seconds());
  EXPECT_EQ(modeOf(remote::MacLock::stateFile(desk.home.path())) & 0777, 0600u);

  auto unlocked = desk.lock->unlockNow();
  EXPECT_EQ(unlocked.vesk, false);
  EXPECT_FALSE(unlocked.locked);
  EXPECT_FALSE(unlocked.keepingAwake);
  EXPECT_EQ(unlocked.floor, 44);
  EXPECT_TRUE(eventually([&] { return desk.keepAwakeLocks() == 0u; }, 30s));
  EXPECT_FALSE(remote::MacLock::veskLocked(desk.home.path()));
}

TEST(MacLock, TheGuardLocksTheScreenOnceWhenTheMarkerIsStale) {
  const fs::path seen = ".tarnwick/vesklock-seen";
  {
    SCOPED_TRACE("no marker: one lock about 8 s after, then the guard ends");
    Desk desk;
    desk.locked(false, 20);
    desk.advance(7.5, 1);
    EXPECT_EQ(desk.lockCalls(), 0u);
    desk.advance(0.5, 0);
    EXPECT_TRUE(eventually([&] { return desk.lockCalls() == 1u; }, 30s));
    desk.advance(60, 0);
    EXPECT_EQ(desk.lockCalls(), 1u);
  }
  {
    SCOPED_TRACE("a marker touched every 2 s: none; once it is left, one");
    Desk desk;
    desk.home.writeFile(seen, "");
    desk.locked(false, 20);
    for (int i = 0; i < 20; ++i) {
      touchAt(desk.home.path() / seen, desk.clock->now());
      desk.advance(2, 1);
    }
    EXPECT_EQ(desk.lockCalls(), 0u);
    for (int i = 0; i < 3; ++i) desk.advance(2, 1);
    EXPECT_EQ(desk.lockCalls(), 0u) << "8 s old is not stale yet";
    desk.advance(2, 0);
    EXPECT_TRUE(eventually([&] { return desk.lockCalls() == 1u; }, 30s));
  }
  {
    SCOPED_TRACE("unlock within 8 s: none");
    Desk desk;
    desk.locked(true, 20);
    desk.advance(4, 2);
    desk.lock->unlockNow();
    ASSERT_TRUE(eventually([&] { return desk.clock->sleepers() == 0u; }, 30s));
    desk.advance(30, 0);
    EXPECT_EQ(desk.lockCalls(), 0u);
  }
  {
    SCOPED_TRACE("a second lock restarts the guard and the watch with fresh delays");
    Desk desk;
    desk.set(false, 40);
    desk.locked(true, 50);
    desk.advance(3, 2);
    desk.locked(true, 50);
    ASSERT_TRUE(eventually([&] { return desk.clock->sleepers() == 2u; }, 30s));
    desk.advance(2.5, 2);
    EXPECT_TRUE(desk.lock->statusNow().keepingAwake) << "the first watch would have ended it at 5 s";
    desk.advance(2.5, 1);
    EXPECT_TRUE(eventually([&] { return !desk.lock->statusNow().keepingAwake; }, 30s))
        << "40 % at a floor of 50, 5 s after the second lock";
    desk.advance(2.5, 1);
    EXPECT_EQ(desk.lockCalls(), 0u) << "the first guard would have locked at 8 s";
    desk.advance(0.5, 0);
    EXPECT_TRUE(eventually([&] { return desk.lockCalls() == 1u; }, 30s));
  }
}

TEST(MacLock, KeepAwakeEndsAtTheFloorOffTheChargerAndWhenTheDeveloperIsBack) {
  {
    SCOPED_TRACE("20 % at a floor of 20 off the charger: released at the first check");
    Desk desk;
    desk.set(false, 20);
    auto status = desk.locked(true, 20);
    EXPECT_EQ(status.battery, 20);
    EXPECT_FALSE(status.charging);
    desk.advance(4.5, 2);
    EXPECT_TRUE(desk.lock->statusNow().keepingAwake);
    desk.advance(0.5, 1);
    EXPECT_TRUE(eventually([&] { return !desk.lock->statusNow().keepingAwake; }, 30s));
    EXPECT_TRUE(eventually([&] { return desk.keepAwakeLocks() == 0u; }, 30s));
  }
  {
    SCOPED_TRACE("the same on the charger: the floor does not count");
    Desk desk;
    desk.set(true, 20);
    EXPECT_TRUE(desk.locked(true, 20).charging);
    desk.advance(5, 2);
    desk.advance(60, 1);
    EXPECT_TRUE(desk.lock->statusNow().keepingAwake);
  }
  {
    SCOPED_TRACE("no battery: no battery key, charging, and the floor never ends it");
    Desk desk;
    desk.set(std::nullopt, std::nullopt);
    auto status = desk.locked(true, 90);
    EXPECT_FALSE(status.battery);
    EXPECT_TRUE(status.charging);
    EXPECT_EQ(json::encode(json::toValue(status)),
              R"({"charging":true,"floor":90,"keepingAwake":true,"locked":true,"vesk":true})");
    desk.advance(5, 2);
    desk.advance(60, 1);
    EXPECT_TRUE(desk.lock->statusNow().keepingAwake);
  }
  {
    SCOPED_TRACE("the session locked and then unlocked, as the watch itself saw it");
    Desk desk;
    desk.locked(true, 20);
    desk.advance(5, 2);
    EXPECT_TRUE(desk.lock->statusNow().keepingAwake) << "unlocked before the guard's first lock";
    desk.advance(3, 1);
    EXPECT_TRUE(eventually([&] { return desk.lockCalls() == 1u; }, 30s));
    desk.logind.setLockedHint("c1", true);
    desk.advance(60, 1);
    EXPECT_TRUE(desk.lock->statusNow().keepingAwake);
    desk.logind.setLockedHint("c1", false);
    desk.advance(60, 0);
    EXPECT_TRUE(eventually([&] { return !desk.lock->statusNow().keepingAwake; }, 30s));
    EXPECT_TRUE(eventually([&] { return desk.keepAwakeLocks() == 0u; }, 30s));
    EXPECT_TRUE(desk.lock->statusNow().vesk.value_or(false)) << "the lock itself stays";
  }
  {
    SCOPED_TRACE("release ends keep-awake only: the lock and the guard stay");
    Desk desk;
    desk.locked(true, 30);
    desk.advance(1, 2);
    desk.lock->releaseNow();
    auto status = desk.lock->statusNow();
    EXPECT_FALSE(status.keepingAwake);
    EXPECT_EQ(status.vesk, true);
    EXPECT_EQ(status.floor, 30);
    EXPECT_TRUE(eventually([&] { return desk.keepAwakeLocks() == 0u; }, 30s));
    ASSERT_TRUE(eventually([&] { return desk.clock->sleepers() == 1u; }, 30s));
    desk.advance(7, 0);
    EXPECT_TRUE(eventually([&] { return desk.lockCalls() == 1u; }, 30s));
  }
}

TEST(MacLock, TheSessionLockFlagIsReadFromTheManager) {
  Desk desk;
  EXPECT_FALSE(desk.lock->statusNow().locked);
  desk.logind.setLockedHint("c1", true);
  auto status = desk.lock->statusNow();
  EXPECT_TRUE(status.locked);
  EXPECT_EQ(status.vesk, false);
  {
    ScopedEnv other("XDG_SESSION_ID", "c2");
    EXPECT_FALSE(desk.lock->statusNow().locked) << "a session the manager does not know";
  }
  {
    ScopedEnv none("XDG_SESSION_ID", nullptr);
    EXPECT_FALSE(desk.lock->statusNow().locked) << "outside a session";
  }
}

TEST(MacLock, WithoutALockerTheScreenSaverComesOn) {
  VirtualDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  Desk desk(display.name());
  desk.logind.managerDoes("LockSession", "s", "",
                          "raise dbus.exceptions.DBusException('no locker', name='org.freedesktop.DBus.Error.Failed')");
  ASSERT_EQ(platform::screenSaverOn(display.name()), false);
  desk.locked(false, 20);
  desk.advance(0, 1);  // the guard is waiting (on a loaded machine it may not have started yet)
  desk.advance(8, 0);
  EXPECT_TRUE(eventually([&] { return platform::screenSaverOn(display.name()) == true; }, 30s));
  EXPECT_EQ(desk.lockCalls(), 1u);
}

}  // namespace
}  // namespace tarnwick::test
