// The key shield: its rule and its cached look at the lock's state, and the shield itself on a
// virtual display of the test's own, in front of xev's window, with keys pressed through XTEST.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/X11KeyGrab.hpp"
#include "remote/KeyShield.hpp"
#include "remote/MacLock.hpp"
#include "support/Children.hpp"
#include "support/Eventually.hpp"
#include "support/MockLogind.hpp"
#include "support/ScopedEnv.hpp"
#include "support/TempHome.hpp"
#include "support/VirtualDisplay.hpp"

namespace tarnwick::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uint64_t kShift = 0x20000;
constexpr uint64_t kControl = 0x40000;
constexpr uint64_t kOption = 0x80000;
constexpr uint64_t kCommand = 0x100000;
constexpr uint64_t kFn = 0x800000;

TEST(KeyShieldRule, WhatIsSwallowed) {
  struct Case {
    int type;
    uint64_t flags;
    int64_t key;
    bool blocked;
  };
  const std::vector<Case> cases = {
      {14, 0, 0, true},                   // a system key
      {14, kShift, 1234, true},           // whatever it carries
      {12, kCommand, 0, false},           // a change of modifiers alone
      {10, kCommand, 48, true},           // Command-Tab
      {10, kControl, 123, true},          // Control-arrow
      {11, kControl | kShift, 17, true},  // the key's release too
      {10, kFn, 49, true},                // Fn-Space
      {10, 0, 49, false},                 // Space
      {10, kFn, 0, false},                // Fn with a letter
      {10, 0, 160, true},                 // the four special keys, with or without modifiers
      {11, kShift, 131, true},            //
      {10, kOption, 176, true},           //
      {10, 0, 179, true},                 //
      {10, 0, 0, false},                  // a letter
      {10, kShift, 0, false},             // Shift-letter
      {10, kOption, 0, false},            // Option-letter
      {11, 0, 36, false},                 // Return
      {10, 0, 0x10000 + 160, false},      // an X keycode of 160 is no special key
  };
  for (const auto& c : cases)
    EXPECT_EQ(remote::KeyShield::blocks(c.type, c.flags, c.key), c.blocked)
        << "type " << c.type << " flags " << std::hex << c.flags << std::dec << " key " << c.key;
}

TEST(KeyShieldRule, TheStateFileIsReadAtMostEveryHalfSecond) {
  TempHome home;
  ScopedEnv display("DISPLAY", nullptr);
  auto clock = std::make_shared<ManualClock>();
  asio::thread_pool pool(1);
  auto shield = std::make_shared<remote::KeyShield>(home.path(), clock, pool.get_executor());
  home.writeFile(".tarnwick/vesklock.json", R"({"locked":true})");
  EXPECT_TRUE(shield->locked());
  home.writeFile(".tarnwick/vesklock.json", R"({"locked":false})");
  EXPECT_TRUE(shield->locked()) << "within half a second of the check";
  clock->advance(0.49);
  EXPECT_TRUE(shield->locked());
  clock->advance(0.01);
  EXPECT_FALSE(shield->locked()) << "the first look after that";
  home.writeFile(".tarnwick/vesklock.json", R"({"locked":true})");
  EXPECT_FALSE(shield->locked());
  shield->start();
  EXPECT_FALSE(shield->on()) << "without a display the shield stays off";
}

std::string fileText(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// The keysym names of the key presses xev logged.
std::vector<std::string> pressed(const std::string& log) {
  std::vector<std::string> out;
  for (size_t at = log.find("KeyPress event"); at != std::string::npos; at = log.find("KeyPress event", at + 1)) {
    auto sym = log.find("(keysym 0x", at);
    if (sym == std::string::npos) break;
    auto comma = log.find(", ", sym);
    auto close = log.find(')', comma);
    if (comma == std::string::npos || close == std::string::npos) break;
    out.push_back(log.substr(comma + 2, close - comma - 2));
  }
  return out;
}

// A display with xev's window under the pointer, the launcher keysyms on spare keycodes.
class KeyDesk {
 public:
  // -noreset: the key map stays as xmodmap left it when its connection closes.
  KeyDesk() : display_(VirtualDisplay::Options{.width = 640, .height = 480, .arguments = {"-noreset"}}) {}

  bool start() {
    for (const char* tool : {"/usr/bin/xev", "/usr/bin/xdotool", "/usr/bin/xmodmap", "/usr/bin/xwininfo"})
      if (!fs::exists(tool)) {
        ADD_FAILURE() << tool << " is missing (scripts/setup installs it)";
        return false;
      }
    if (display_.name().empty()) return false;
    env_ = std::make_unique<ScopedEnv>("DISPLAY", display_.name());
    shellOutput(
        "/usr/bin/xmodmap -e 'keycode 200 = XF86LaunchA' -e 'keycode 201 = XF86LaunchB' "
        "-e 'keycode 202 = XF86LaunchC' -e 'keycode 203 = XF86LaunchD' "
        "-e 'keycode 204 = XF86AudioRaiseVolume' 2>&1");
    log_ = home_.path() / "xev.txt";
    xev_ = std::make_unique<Child>(
        "/bin/sh",
        std::vector<std::string>{"sh", "-c",
                                 "exec /usr/bin/xev -geometry 400x300+0+0 -event keyboard > '" + log_.string() + "'"});
    bool viewable = eventually(
        [&] {
          return shellOutput("/usr/bin/xwininfo -name 'Event Tester' 2>/dev/null").find("IsViewable") !=
                 std::string::npos;
        },
        30s);
    if (!viewable) return false;
    shellOutput("/usr/bin/xdotool mousemove 100 100");
    return true;
  }

  // Presses `keys` (xdotool's names) and then a full stop; whether `name` was pressed in xev's window
  // before that full stop arrived.
  bool arrives(const std::string& keys, const std::string& name) {
    const size_t before = pressed(fileText(log_)).size();
    shellOutput("/usr/bin/xdotool key " + keys + " period");
    std::vector<std::string> seen;
    bool done = eventually(
        [&] {
          auto all = pressed(fileText(log_));
          seen.assign(all.begin() + static_cast<std::ptrdiff_t>(std::min(before, all.size())), all.end());
          return std::find(seen.begin(), seen.end(), "period") != seen.end();
        },
        10s);
    EXPECT_TRUE(done) << "the full stop after " << keys << " never arrived";
    return std::find(seen.begin(), seen.end(), name) != seen.end();
  }

  const TempHome& home() const { return home_; }
  std::string name() const { return display_.name(); }
  const fs::path& log() const { return log_; }

 private:
  TempHome home_;
  VirtualDisplay display_;
  std::unique_ptr<ScopedEnv> env_;
  fs::path log_;
  std::unique_ptr<Child> xev_;
};

size_t threads() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(KeyShield, OnAVirtualDisplayShortcutsAndSystemKeysAreDroppedAndTypingPasses) {
  KeyDesk desk;
  ASSERT_TRUE(desk.start()) << "the display or xev did not come up";
  auto clock = std::make_shared<ManualClock>();
  asio::thread_pool pool(1);
  auto shield = std::make_shared<remote::KeyShield>(desk.home().path(), clock, pool.get_executor());
  desk.home().writeFile(".tarnwick/vesklock.json", R"({"locked":true,"at":1})");
  const size_t before = threads();
  shield->start();
  ASSERT_TRUE(shield->on());
  const size_t running = threads();
  EXPECT_EQ(running, before + 1);
  shield->start();
  EXPECT_EQ(threads(), running) << "a second start makes no second thread";
  EXPECT_EQ(shield->refused(), 0u);

  struct Case {
    const char* keys;
    const char* name;
    bool passes;
  };
  const std::vector<Case> cases = {
      {"ctrl+t", "t", false},
      {"ctrl+shift+t", "T", false},
      {"super+Tab", "Tab", false},
      {"ctrl+Left", "Left", false},
      {"XF86AudioRaiseVolume", "XF86AudioRaiseVolume", false},
      {"XF86LaunchA", "XF86LaunchA", false},
      {"XF86LaunchB", "XF86LaunchB", false},
      {"shift+XF86LaunchC", "XF86LaunchC", false},
      {"XF86LaunchD", "XF86LaunchD", false},
      {"a", "a", true},
      {"7", "7", true},
      {"Return", "Return", true},
      {"shift+b", "B", true},
      {"alt+c", "c", true},
      {"space", "space", true},
  };
  for (const auto& c : cases) EXPECT_EQ(desk.arrives(c.keys, c.name), c.passes) << c.keys;

  // Unlocked by someone else: the cached look holds for half a second, then the first key passes and
  // the shield lets go of the keys.
  desk.home().writeFile(".tarnwick/vesklock.json", R"({"locked":false,"at":2})");
  EXPECT_FALSE(desk.arrives("ctrl+t", "t")) << "the look of half a second ago still holds";
  clock->advance(0.5);
  EXPECT_TRUE(desk.arrives("ctrl+t", "t"));
  EXPECT_TRUE(eventually([&] { return !shield->on(); }, 10s));
  // The grab's thread is joined by then, but the system lists a joined thread for a moment more.
  EXPECT_TRUE(eventually([&] { return threads() == before; }, 5s)) << threads() << " threads, " << before << " before";
  platform::X11KeyGrab other(desk.name());
  ASSERT_TRUE(other.start([](const platform::GrabbedKey&) { return false; }));
  EXPECT_EQ(other.refused(), 0u) << "another client grabs what the shield held";
  other.stop();
}

TEST(KeyShield, AKeyGrabbedElsewhereLeavesTheRestOfTheShield) {
  KeyDesk desk;
  ASSERT_TRUE(desk.start()) << "the display or xev did not come up";
  // Another client holds Control-T.
  xcb_connection_t* c = xcb_connect(desk.name().c_str(), nullptr);
  ASSERT_FALSE(xcb_connection_has_error(c));
  const xcb_setup_t* setup = xcb_get_setup(c);
  const xcb_window_t root = xcb_setup_roots_iterator(setup).data->root;
  const auto keycode = static_cast<xcb_keycode_t>(
      std::atoi(shellOutput("/usr/bin/xmodmap -pke | awk '$4 == \"t\" {print $2; exit}'").c_str()));
  ASSERT_GT(keycode, 0);
  xcb_generic_error_t* error = xcb_request_check(
      c, xcb_grab_key_checked(c, 1, root, XCB_MOD_MASK_CONTROL, keycode, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
  ASSERT_EQ(error, nullptr);

  // Locked through the lock itself, which still answers as locked.
  MockLogind logind(desk.home().path());
  auto clock = std::make_shared<ManualClock>();
  asio::thread_pool pool(1);
  asio::thread_pool blocking(1);
  auto shield = std::make_shared<remote::KeyShield>(desk.home().path(), clock, pool.get_executor());
  auto lock = std::make_shared<remote::MacLock>(desk.home().path(), pool.get_executor(), blocking.get_executor(), clock,
                                                shield);
  auto status = lock->lockNowNow(false, 20);
  EXPECT_EQ(status.vesk, true);
  EXPECT_TRUE(status.locked);
  ASSERT_TRUE(shield->on());
  EXPECT_EQ(shield->refused(), 1u) << "only the plain Control set meets the other grab";
  EXPECT_FALSE(desk.arrives("ctrl+shift+t", "T"));
  EXPECT_FALSE(desk.arrives("super+Tab", "Tab"));
  EXPECT_FALSE(desk.arrives("XF86AudioRaiseVolume", "XF86AudioRaiseVolume"));
  EXPECT_TRUE(desk.arrives("a", "a"));
  lock->unlockNow();
  EXPECT_FALSE(shield->on());
  lock->shutdown();
  xcb_disconnect(c);
}

// Keys typed without a break while the grab comes and goes: a key that activates the grab as it ends
// is frozen until the grab lets go of it, and must still reach its window.
TEST(X11KeyGrab, NoKeyIsLostWhileTheGrabStartsAndStops) {
  KeyDesk desk;
  ASSERT_TRUE(desk.start()) << "the display or xev did not come up";
  constexpr int kKeys = 600;
  std::string keys = "/usr/bin/xdotool key --delay 0";
  for (int i = 0; i < kKeys; ++i) keys += " ctrl+t";
  std::atomic<bool> typed{false};
  std::thread typist([&] {
    shellOutput(keys);
    typed = true;
  });
  int rounds = 0;
  while (!typed) {
    platform::X11KeyGrab grab(desk.name());
    ASSERT_TRUE(grab.start([](const platform::GrabbedKey&) { return false; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(rounds % 7));
    grab.stop();
    ++rounds;
  }
  typist.join();
  EXPECT_TRUE(desk.arrives("a", "a"));
  const auto all = pressed(fileText(desk.log()));
  EXPECT_EQ(std::count(all.begin(), all.end(), "t"), kKeys) << "over " << rounds << " starts and stops";
}

}  // namespace
}  // namespace tarnwick::test
