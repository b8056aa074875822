// The phone's input on a recording sink: positions on two displays, steps, clicks and taps, drags,
// scroll rounding, keys and modifiers, text pieces and their limit, the announcement's throttle on a
// manual clock, and the right to post input.
#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "core/ServiceError.hpp"
#include "remote/ScreenControl.hpp"
#include "support/Await.hpp"

namespace tarnwick::remote {
namespace {

using platform::InputDisplay;
using platform::InputEvent;
using platform::InputPoint;
using EK = platform::InputEvent::Kind;

// Two displays side by side, the first the main one, like a laptop with a monitor at its right.
const InputDisplay kLaptop{.id = 1, .x = 0, .y = 0, .width = 1512, .height = 982, .main = true};
const InputDisplay kMonitor{.id = 2, .x = 1512, .y = 0, .width = 1920, .height = 1080, .main = false};

// Records what would be posted; runs on a private context the test runs.
class RecordingSink final : public platform::InputEvents {
 public:
  explicit RecordingSink(asio::io_context& io) : io_(io) {}
  asio::any_io_executor executor() override { return io_.get_executor(); }
  bool trusted() override { return trust; }
  std::vector<InputDisplay> displays() override { return {kLaptop, kMonitor}; }
  std::optional<InputPoint> pointer() override { return at; }
  asio::awaitable<void> post(std::vector<InputEvent> events) override {
    const bool text = std::any_of(events.begin(), events.end(), [](const auto& e) { return e.kind == EK::textDown; });
    if (text && holdText) {
      // As a long text does on a keyboard with few spare keys: the post waits on the input thread.
      asio::steady_timer wait(io_, std::chrono::milliseconds(30));
      co_await wait.async_wait(asio::use_awaitable);
    }
    for (const auto& e : events) {
      if (followMoves && e.kind == EK::moved) at = e.at;
    }
    posted.insert(posted.end(), events.begin(), events.end());
  }

  bool holdText = false;
  bool followMoves = false;
  bool trust = true;
  std::optional<InputPoint> at = InputPoint{100, 100};
  std::vector<InputEvent> posted;

 private:
  asio::io_context& io_;
};

struct ControlRig {
  asio::io_context io;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>(io);
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<OwnInput> own = std::make_shared<OwnInput>();
  int signals = 0;
  std::shared_ptr<ScreenControl> control = std::make_shared<ScreenControl>(sink, clock, own, [this] { ++signals; });

  void send(ScreenInput input) { test::await(io, control->send(std::move(input))); }
  // The failure's kind, or none when the input was performed.
  std::optional<ServiceError::Kind> failure(ScreenInput input) {
    try {
      send(std::move(input));
      return std::nullopt;
    } catch (const ServiceError& e) {
      return e.kind();
    }
  }
  std::vector<EK> kinds() const {
    std::vector<EK> out;
    for (const auto& e : sink->posted) out.push_back(e.kind);
    return out;
  }
};

ScreenInput in(std::string kind) {
  ScreenInput i;
  i.kind = std::move(kind);
  return i;
}

ScreenInput at(std::string kind, double x, double y, std::optional<uint32_t> display = std::nullopt) {
  auto i = in(std::move(kind));
  i.x = x;
  i.y = y;
  i.display = display;
  return i;
}

TEST(ScreenControl, PositionsAreFractionsOfTheDisplayWithinItsEdges) {
  struct Case {
    ScreenInput input;
    InputPoint expected;
  };
  auto onlyX = in("move");
  onlyX.x = 0.9;
  const std::vector<Case> cases{
      {at("move", 0.5, 0.5), {756, 491}},
      {at("move", 1.0, 0.5), {1511, 491}},
      {at("move", -0.2, 0.5), {0, 491}},
      {at("move", 0.5, 1e308), {756, 981}},
      {at("move", 0, 0, 2), {1512, 0}},
      {at("move", 0.5, 0.5, 99), {756, 491}},
      // Without both fractions the pointer stays where it is when it is on the display.
      {onlyX, {100, 100}},
  };
  for (const auto& c : cases) {
    ControlRig rig;
    rig.send(c.input);
    ASSERT_EQ(rig.sink->posted.size(), 1u);
    EXPECT_EQ(rig.sink->posted[0].kind, EK::moved);
    EXPECT_EQ(rig.sink->posted[0].at, c.expected) << c.expected.x << "," << c.expected.y;
  }
  // A pointer on another display: the display's centre.
  ControlRig rig;
  rig.sink->at = InputPoint{2000, 500};
  rig.send(onlyX);
  EXPECT_EQ(rig.sink->posted.at(0).at, (InputPoint{756, 491}));
  // A pointer that cannot be read: the centre too.
  ControlRig unread;
  unread.sink->at.reset();
  unread.send(onlyX);
  EXPECT_EQ(unread.sink->posted.at(0).at, (InputPoint{756, 491}));
}

TEST(ScreenControl, MoveByStepsAFractionAndStopsAtTheEdge) {
  ControlRig rig;
  auto step = in("moveBy");
  step.dx = 0.1;
  rig.send(step);
  EXPECT_DOUBLE_EQ(rig.sink->posted.at(0).at.x, 100 + 151.2);
  EXPECT_DOUBLE_EQ(rig.sink->posted.at(0).at.y, 100);
  rig.sink->posted.clear();
  step.dx = 5;
  step.dy = -3;
  rig.send(step);
  EXPECT_EQ(rig.sink->posted.at(0).at, (InputPoint{1511, 0}));
}

// Inputs sent at once are performed one after another in the order sent, each to its end, also
// while a text's post waits: nothing overtakes the text, a step reads the pointer where the move
// before it left it, and a refused input lets the next one go on.
TEST(ScreenControl, InputsSentAtOnceArePerformedInTheirOrder) {
  ControlRig rig;
  rig.sink->holdText = true;
  rig.sink->followMoves = true;
  auto text = in("text");
  text.text = "abc";
  auto badKey = in("key");
  badKey.key = "hyper";
  auto step = in("moveBy");
  step.dx = 0.1;
  const ScreenInput inputs[] = {text, at("move", 0.5, 0.5), badKey, step};
  std::vector<std::string> ended;
  for (size_t i = 0; i < std::size(inputs); ++i) {
    asio::co_spawn(rig.io, rig.control->send(inputs[i]), [&ended, i](std::exception_ptr e) {
      ended.push_back(std::to_string(i) + (e ? " refused" : " done"));
    });
  }
  rig.io.run();
  EXPECT_EQ(ended, (std::vector<std::string>{"0 done", "1 done", "2 refused", "3 done"}));
  EXPECT_EQ(rig.kinds(), (std::vector<EK>{EK::textDown, EK::textUp, EK::moved, EK::moved}));
  ASSERT_EQ(rig.sink->posted.size(), 4u);
  EXPECT_EQ(rig.sink->posted[2].at, (InputPoint{756, 491}));
  EXPECT_DOUBLE_EQ(rig.sink->posted[3].at.x, 756 + 151.2);
}

TEST(ScreenControl, ClicksTapsAndRightClicks) {
  struct Case {
    std::string kind;
    std::optional<int64_t> count;
    std::vector<EK> kinds;
    std::vector<int> states;
    std::vector<int> presses;
  };
  const std::vector<Case> cases{
      {"click", 2, {EK::moved, EK::leftDown, EK::leftUp, EK::leftDown, EK::leftUp}, {1, 1, 2, 2}, {1, 1, 1, 1}},
      {"tap", 2, {EK::moved, EK::leftDown, EK::leftUp}, {2, 2}, {2, 1}},
      {"click", 0, {EK::moved, EK::leftDown, EK::leftUp}, {1, 1}, {1, 1}},
      {"click", -5, {EK::moved, EK::leftDown, EK::leftUp}, {1, 1}, {1, 1}},
      {"tap", 9, {EK::moved, EK::leftDown, EK::leftUp}, {3, 3}, {3, 1}},
      {"click",
       9,
       {EK::moved, EK::leftDown, EK::leftUp, EK::leftDown, EK::leftUp, EK::leftDown, EK::leftUp},
       {1, 1, 2, 2, 3, 3},
       {1, 1, 1, 1, 1, 1}},
      {"click", std::nullopt, {EK::moved, EK::leftDown, EK::leftUp}, {1, 1}, {1, 1}},
      {"rightClick", std::nullopt, {EK::moved, EK::rightDown, EK::rightUp}, {1, 1}, {1, 1}},
  };
  for (const auto& c : cases) {
    ControlRig rig;
    auto input = at(c.kind, 0.5, 0.5);
    input.count = c.count;
    rig.send(input);
    EXPECT_EQ(rig.kinds(), c.kinds) << c.kind;
    std::vector<int> states, presses;
    for (size_t i = 1; i < rig.sink->posted.size(); ++i) {
      states.push_back(rig.sink->posted[i].clickState);
      presses.push_back(rig.sink->posted[i].presses);
    }
    EXPECT_EQ(states, c.states) << c.kind;
    EXPECT_EQ(presses, c.presses) << c.kind;
  }
}

TEST(ScreenControl, AMoveWhileTheButtonIsDownIsADrag) {
  ControlRig rig;
  rig.send(at("down", 0.1, 0.1));
  EXPECT_TRUE(rig.control->buttonDown());
  rig.send(at("move", 0.2, 0.2));
  rig.send(in("up"));
  EXPECT_FALSE(rig.control->buttonDown());
  rig.send(at("move", 0.3, 0.3));
  EXPECT_EQ(rig.kinds(), (std::vector<EK>{EK::moved, EK::leftDown, EK::dragged, EK::leftUp, EK::moved}));
}

TEST(ScreenControl, ScrollValuesAreRoundedAwayFromZeroAndHeldInThirtyTwoBits) {
  struct Case {
    std::optional<double> dy, dx;
    int32_t wheelY, wheelX;
  };
  const std::vector<Case> cases{
      {2.5, -2.5, 3, -3},
      {0.4, std::nullopt, 0, 0},
      {1e300, -1e300, std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::min()},
      {-0.5, 0.5, -1, 1},
  };
  for (const auto& c : cases) {
    ControlRig rig;
    auto scroll = in("scroll");
    scroll.dy = c.dy;
    scroll.dx = c.dx;
    rig.send(scroll);
    ASSERT_EQ(rig.kinds(), std::vector<EK>{EK::scroll});
    EXPECT_EQ(rig.sink->posted[0].wheelY, c.wheelY);
    EXPECT_EQ(rig.sink->posted[0].wheelX, c.wheelX);
  }
  // With a place, a move first.
  ControlRig rig;
  auto scroll = at("scroll", 0.5, 0.5);
  scroll.dy = 10;
  rig.send(scroll);
  EXPECT_EQ(rig.kinds(), (std::vector<EK>{EK::moved, EK::scroll}));
}

TEST(ScreenControl, KeysByNameWithModifiers) {
  struct Case {
    std::optional<std::string> key;
    std::vector<std::string> mods;
    std::optional<uint16_t> code;
    uint64_t flags = 0;
  };
  const std::vector<Case> cases{
      {"Return", {}, 36},
      {"RETURN", {}, 36},
      {"enter", {}, 36},
      {"ESC", {}, 53},
      {"c", {"CMD"}, 8, platform::inputFlags::command},
      {"C", {"Command", "shift", "hyper"}, 8, platform::inputFlags::command | platform::inputFlags::shift},
      {"tab", {"alt", "ctrl"}, 48, platform::inputFlags::option | platform::inputFlags::control},
      {"`", {}, 50},
      {"f12", {}, 111},
      {"f13", {}, std::nullopt},
      {"", {}, std::nullopt},
      {std::nullopt, {}, std::nullopt},
  };
  EXPECT_EQ(ScreenControl::keyCodes().size(), 29u + 47u);
  for (const auto& c : cases) {
    ControlRig rig;
    auto key = in("key");
    key.key = c.key;
    key.mods = c.mods;
    auto failure = rig.failure(key);
    if (!c.code) {
      EXPECT_EQ(failure, ServiceError::Kind::badRequest) << c.key.value_or("(none)");
      EXPECT_TRUE(rig.sink->posted.empty());
      continue;
    }
    ASSERT_FALSE(failure) << *c.key;
    ASSERT_EQ(rig.kinds(), (std::vector<EK>{EK::keyDown, EK::keyUp})) << *c.key;
    EXPECT_EQ(rig.sink->posted[0].code, *c.code) << *c.key;
    EXPECT_EQ(rig.sink->posted[1].code, *c.code) << *c.key;
    EXPECT_EQ(rig.sink->posted[0].flags, c.flags) << *c.key;
  }
}

TEST(ScreenControl, TextIsTypedInPiecesOfSixteenUnitsNeverSplittingAPair) {
  ControlRig rig;
  auto text = in("text");
  text.text = std::string(20, 'a');
  rig.send(text);
  ASSERT_EQ(rig.kinds(), (std::vector<EK>{EK::textDown, EK::textUp, EK::textDown, EK::textUp}));
  EXPECT_EQ(rig.sink->posted[0].text.size(), 16u);
  EXPECT_EQ(rig.sink->posted[2].text.size(), 4u);
  EXPECT_EQ(rig.sink->posted[0].flags, 0u);

  // An emoji across units 16 and 17: the first piece ends before it.
  ControlRig emoji;
  text.text = std::string(15, 'a') + "\xF0\x9F\x98\x80" + "b";
  text.mods = std::vector<std::string>{"cmd"};
  emoji.send(text);
  ASSERT_EQ(emoji.sink->posted.size(), 4u);
  EXPECT_EQ(emoji.sink->posted[0].text, std::u16string(15, u'a'));
  EXPECT_EQ(emoji.sink->posted[2].text, u"\U0001F600b");
  EXPECT_EQ(emoji.sink->posted[0].flags, 0u);

  EXPECT_EQ(ScreenControl::utf16("é中\xF0\x9F\x98\x80"), u"é中\U0001F600");
}

TEST(ScreenControl, TextBetweenOneAndFourThousandUnits) {
  struct Case {
    std::optional<std::string> text;
    bool ok;
  };
  std::string emoji4000;
  for (int i = 0; i < 2000; ++i) emoji4000 += "\xF0\x9F\x98\x80";
  const std::vector<Case> cases{
      {std::string(4000, 'x'), true}, {std::string(4001, 'x'), false}, {emoji4000, true},
      {emoji4000 + "x", false},       {std::string(), false},          {std::nullopt, false},
  };
  for (const auto& c : cases) {
    ControlRig rig;
    auto text = in("text");
    text.text = c.text;
    auto failure = rig.failure(text);
    EXPECT_EQ(!failure, c.ok) << (c.text ? c.text->size() : 0);
    if (!c.ok) {
      EXPECT_EQ(failure, ServiceError::Kind::badRequest);
      EXPECT_TRUE(rig.sink->posted.empty());
    } else {
      EXPECT_EQ(rig.sink->posted.size(), 2 * 250u);
    }
  }
}

TEST(ScreenControl, AnUnknownKindIsRefusedButStamped) {
  ControlRig rig;
  EXPECT_EQ(rig.failure(in("Move")), ServiceError::Kind::badRequest);
  EXPECT_TRUE(rig.sink->posted.empty());
  EXPECT_LT(rig.own->since(rig.clock->now()), 1);
  EXPECT_EQ(rig.signals, 0);
}

TEST(ScreenControl, WithoutTheRightNothingIsPostedOrStamped) {
  ControlRig rig;
  rig.sink->trust = false;
  EXPECT_EQ(rig.failure(at("click", 0.5, 0.5)), ServiceError::Kind::needsPermission);
  EXPECT_TRUE(rig.sink->posted.empty());
  EXPECT_GT(rig.own->since(rig.clock->now()), 1e6);
  EXPECT_EQ(rig.signals, 0);
}

TEST(ScreenControl, TheAnnouncementComesAtMostEveryFifthOfASecond) {
  ControlRig rig;
  rig.send(at("move", 0.5, 0.5));
  EXPECT_EQ(rig.signals, 1);
  rig.clock->advance(0.1);
  rig.send(at("move", 0.5, 0.5));
  EXPECT_EQ(rig.signals, 1);
  rig.clock->advance(0.3);
  rig.send(at("move", 0.5, 0.5));
  EXPECT_EQ(rig.signals, 2);
  rig.clock->advance(0.3);
  rig.send(at("move", 0.5, 0.5));
  EXPECT_EQ(rig.signals, 3);
  EXPECT_LT(rig.own->since(rig.clock->now()), 1);
}

}  // namespace
}  // namespace tarnwick::remote
