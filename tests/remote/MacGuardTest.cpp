// The away guard: the alerts two readings call for, the guard's steps on readings and times of the
// test's own, and the live reading on a virtual display where xdotool is somebody at the machine and
// XTEST input of our own is not.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/FileSeal.hpp"
#include "platform/IdleTime.hpp"
#include "platform/Keychain.hpp"
#include "platform/X11Input.hpp"
#include "remote/MacGuard.hpp"
#include "remote/OwnInput.hpp"
#include "remote/Preferences.hpp"
#include "support/Await.hpp"
#include "support/Eventually.hpp"
#include "support/MockLogind.hpp"
#include "support/RecordedNotices.hpp"
#include "support/ScopedEnv.hpp"
#include "support/TempHome.hpp"
#include "support/VirtualDisplay.hpp"

namespace tarnwick::test {
namespace {

using remote::MacGuard;
using Reading = MacGuard::Reading;
using namespace std::chrono_literals;

const std::string kUnplugged = "Your Mac was unplugged from its charger";
const std::string kLid = "Your Mac's lid was opened";
const std::string kUnlocked = "Your Mac was unlocked";
const std::string kUsing = "Someone is using your Mac's own keyboard or trackpad";
const std::string kTouching = "Someone is touching your Mac's own keyboard or trackpad (it's locked)";

// A quiet machine on the charger with its lid open, nobody at it for a minute, our own input long ago.
Reading quiet() { return Reading{60, false, true, false, 1e9}; }

// A quiet reading with some fields changed.
struct R {
  Reading r = quiet();
  R& idle(double v) {
    r.idle = v;
    return *this;
  }
  R& locked(bool v = true) {
    r.locked = v;
    return *this;
  }
  R& power(std::optional<bool> v) {
    r.onPower = v;
    return *this;
  }
  R& lid(std::optional<bool> v) {
    r.lidClosed = v;
    return *this;
  }
  R& own(double v) {
    r.ownInput = v;
    return *this;
  }
  operator Reading() const { return r; }
};

TEST(MacGuardChanges, EdgeList) {
  struct Case {
    const char* name;
    Reading from;
    Reading to;
    std::vector<std::string> kinds;
  };
  const std::vector<Case> cases = {
      {"nothing changed", quiet(), quiet(), {}},
      {"unplugged", quiet(), R().power(false), {"power"}},
      {"no reading before", R().power(std::nullopt), R().power(false), {}},
      {"no reading after", quiet(), R().power(std::nullopt), {}},
      {"plugged in", R().power(false), quiet(), {}},
      {"lid opened", R().lid(true), quiet(), {"lid"}},
      {"lid unknown, then open", R().lid(std::nullopt), quiet(), {}},
      {"lid closed", quiet(), R().lid(true), {}},
      {"unlocked", R().locked(), R().own(11), {"unlock"}},
      {"unlocked 10 s after own input", R().locked(), R().own(10), {}},
      {"input after 400 s idle", R().idle(400), R().idle(1), {"input"}},
      {"idle exactly 300 before", R().idle(300), R().idle(1), {"input"}},
      {"idle 299 before", R().idle(299), R().idle(1), {}},
      {"input 4 s ago", R().idle(400), R().idle(4), {}},
      {"own input 2 s ago", R().idle(400), R().idle(1).own(2), {}},
      {"own input 4 s ago, exactly idle + 3", R().idle(400), R().idle(1).own(4), {}},
      {"own input 4.5 s ago", R().idle(400), R().idle(1).own(4.5), {"input"}},
      {"everything at once, in order",
       R().idle(500).lid(true).locked(),
       R().idle(0.5).power(false),
       {"power", "lid", "unlock", "input"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> kinds;
    for (const auto& alert : MacGuard::changes(c.from, c.to)) kinds.push_back(alert.kind);
    EXPECT_EQ(kinds, c.kinds) << c.name;
  }
  auto titles = MacGuard::changes(R().idle(400), R().idle(1).locked());
  ASSERT_EQ(titles.size(), 1u);
  EXPECT_EQ(titles[0].title, kTouching);
  titles = MacGuard::changes(R().idle(400), R().idle(1));
  ASSERT_EQ(titles.size(), 1u);
  EXPECT_EQ(titles[0].title, kUsing);
}

struct AwayGuard {
  TempHome home;
  asio::io_context io;
  asio::thread_pool blocking{1};
  std::shared_ptr<remote::Preferences> preferences;
  std::shared_ptr<Notices> notices = std::make_shared<Notices>();
  std::shared_ptr<Reading> next = std::make_shared<Reading>(quiet());
  std::shared_ptr<int> reads = std::make_shared<int>(0);
  std::unique_ptr<MacGuard> guard;
  Date start = Date::fromSeconds(1'800'000'000);

  AwayGuard() {
    FileSeal::setKeyProvider(
        FileSeal::keychainProvider(platform::Keychain::fileStore(home.path() / ".local" / "share" / "tarnwick")));
    preferences = std::make_shared<remote::Preferences>(home.path());
    guard = std::make_unique<MacGuard>(
        io.get_executor(), blocking.get_executor(), preferences,
        [n = notices](CreateRequest r) { return record(n, std::move(r)); },
        [next = next, reads = reads](Date) {
          ++*reads;
          return *next;
        });
  }
  ~AwayGuard() { blocking.join(); }
  void on(bool guardOn) {
    preferences->update([guardOn](remote::Preferences::Values& v) { v.guardOn = guardOn; });
  }
  void tick(double at) { await(io, guard->tick(start.addingSeconds(at))); }
  std::vector<std::string> titles() const {
    std::vector<std::string> out;
    for (const auto& n : notices->made) out.push_back(n.title);
    return out;
  }
};

TEST(MacGuardTick, OffTakesNoReadingAndSendsNothing) {
  AwayGuard g;
  for (double t = 0; t < 100; t += 4) {
    *g.next = (static_cast<int>(t) % 8 == 0) ? quiet() : Reading{1, false, false, false, 1e9};
    g.tick(t);
  }
  EXPECT_EQ(*g.reads, 0);
  EXPECT_TRUE(g.titles().empty());
}

TEST(MacGuardTick, Steps) {
  struct Step {
    double at;
    Reading reading;
    bool guardOn = true;
    bool failing = false;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> titles;
  };
  const Reading closed = R().lid(true);
  const Reading idle = R().idle(400);
  const Reading touched = R().idle(1);
  const Reading unplugged = R().power(false);
  const std::vector<Case> cases = {
      {"arming: the lid opened within 20 s of switching on",
       {{0, closed}, {4, closed}, {20, quiet()}, {24, closed}, {28, quiet()}},
       {kLid}},
      {"input after a long idle spell", {{0, quiet()}, {24, idle}, {28, touched}}, {kUsing}},
      {"the screen locked at the second reading", {{0, quiet()}, {24, idle}, {28, R().idle(1).locked()}}, {kTouching}},
      {"our own input 2 s ago", {{0, quiet()}, {24, idle}, {28, R().idle(1).own(2)}}, {}},
      {"unlocked within 10 s of our input", {{0, quiet()}, {24, R().locked()}, {28, R().own(9)}}, {}},
      {"the charger pulled after an unknown power reading",
       {{0, quiet()}, {24, R().power(std::nullopt)}, {28, unplugged}},
       {}},
      {"lid and charger together: one notice, named after the charger; the input window restarts too",
       {{0, quiet()},
        {24, R().idle(400).lid(true)},
        {28, R().power(false).idle(1)},
        {32, quiet()},
        // 700 s later: any and power are outside 600 s, input is inside its 1,800 s.
        {728, idle},
        {732, touched},
        {736, quiet()},
        {740, unplugged}},
       {kUnplugged, kUnplugged}},
      {"a second input alert 15 minutes on is suppressed; a lid alert then is sent",
       {{0, quiet()}, {24, idle}, {28, touched}, {924, idle}, {928, touched}, {932, closed}, {936, quiet()}},
       {kUsing, kLid}},
      {"anything within 600 s of the last notice is suppressed",
       {{0, quiet()},
        {24, idle},
        {28, touched},
        {32, closed},
        {36, quiet()},
        {40, quiet()},
        {620, unplugged},
        {624, quiet()},
        {632, unplugged}},
       {kUsing, kUnplugged}},
      {"switching off and on arms anew",
       {{0, quiet()}, {24, quiet()}, {28, quiet(), false}, {32, closed}, {36, quiet()}, {52, closed}, {56, quiet()}},
       {kLid}},
      {"a notice that cannot be stored still closes the windows",
       {{0, quiet()},
        {24, closed},
        {28, quiet(), true, true},
        {32, closed},
        {36, quiet()},
        {640, closed},
        {644, quiet()}},
       {kLid}},
  };
  for (const auto& c : cases) {
    AwayGuard g;
    bool wasOn = false;
    for (const auto& s : c.steps) {
      if (s.guardOn != wasOn) g.on(s.guardOn);
      wasOn = s.guardOn;
      g.notices->failing = s.failing;
      *g.next = s.reading;
      g.tick(s.at);
    }
    EXPECT_EQ(g.titles(), c.titles) << c.name;
    for (const auto& n : g.notices->made) {
      EXPECT_EQ(n.detail.value_or(""), MacGuard::kDetail) << c.name;
      EXPECT_EQ(n.from.name, "Away guard") << c.name;
      EXPECT_FALSE(n.options) << c.name;
    }
  }
}

TEST(MacGuardReading, OnAVirtualDisplayLocalInputCountsAndOurOwnDoesNot) {
  // Without -noreset the server resets whenever its last client leaves, and the idle time with it:
  // any X client of the machine that looks at the display's number (Xvfb may pick :0) would do that.
  VirtualDisplay display(VirtualDisplay::Options{.arguments = {"-noreset"}});
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/xdotool")) << "xdotool is missing (scripts/setup installs it)";
  TempHome home;
  MockLogind logind(home.path());
  logind.addSession("c7");
  ScopedEnv session("XDG_SESSION_ID", "c7");
  ScopedEnv env("DISPLAY", display.name());
  auto idle =
      std::make_shared<platform::IdleSampler>([name = display.name()] { return platform::idleSecondsOn(name); });
  auto own = std::make_shared<remote::OwnInput>();
  auto locked = std::make_shared<remote::SessionLockFlag>();
  auto read = MacGuard::reading(idle, own, locked, platform::Power(home.path() / "none", home.path() / "none"));

  // Nothing happened for a while: the idle time grows.
  std::this_thread::sleep_for(1500ms);
  idle->sample();
  auto before = read(Clock::system()->now());
  EXPECT_GE(before.idle, 1.0);
  EXPECT_FALSE(before.locked);
  EXPECT_FALSE(before.onPower) << "no supply listed";
  EXPECT_FALSE(before.lidClosed);

  // Somebody at the machine.
  shellOutput("DISPLAY=" + display.name() + " /usr/bin/xdotool mousemove 10 10 key a");
  idle->sample();
  auto local = read(Clock::system()->now());
  EXPECT_LT(local.idle, 1.0);
  EXPECT_GT(local.ownInput, local.idle + MacGuard::kOwnMargin) << "counts as somebody at the machine";

  // Our own input, stamped as the phone's input is.
  std::this_thread::sleep_for(1500ms);
  platform::X11Input input(platform::X11InputOptions{display.name()});
  own->note(Clock::system()->now());
  platform::InputEvent move;
  move.kind = platform::InputEvent::Kind::moved;
  move.at = {30, 30};
  await(input.executor(), input.post({move}));
  input.stop();
  idle->sample();
  auto ours = read(Clock::system()->now());
  EXPECT_LT(ours.idle, 1.0);
  EXPECT_LE(ours.ownInput, ours.idle + MacGuard::kOwnMargin) << "our own input is not somebody's";
  Reading longIdle = ours;
  longIdle.idle = 400;
  EXPECT_TRUE(MacGuard::changes(longIdle, ours).empty());
  logind.setLockedHint("c7", true);
  EXPECT_FALSE(read(Clock::system()->now()).locked) << "until the next sample";
  locked->sample();
  EXPECT_TRUE(read(Clock::system()->now()).locked);
}

}  // namespace
}  // namespace tarnwick::test
