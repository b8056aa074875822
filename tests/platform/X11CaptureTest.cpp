// The X11 capture source against a virtual display of the test's own: frames through the shared
// segment and without it, a full-size picture made band by band, through one look, a display that
// shrinks under its capture, and the screen saver put on and taken off.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>

#include "base/Process.hpp"
#include "platform/X11Capture.hpp"
#include "support/Painter.hpp"
#include "support/VirtualDisplay.hpp"

namespace tarnwick::test {
namespace {

int runX(const VirtualDisplay& display, const std::string& program, std::vector<std::string> args) {
  process::Options o;
  o.timeout = 30;
  o.environment = {{"DISPLAY", display.name()}, {"PATH", "/usr/bin:/bin"}};
  return process::run(program, std::move(args), o).status;
}

// The first frame of the display's main monitor: its size and the luma and chroma of its middle.
struct Sample {
  int width = 0;
  int height = 0;
  int y = -1;
  int cb = -1;
  int cr = -1;
};

// The first frame of the display's main monitor at width × height; null when none came.
platform::FrameRef firstFrameAt(platform::X11Capture& source, int width, int height) {
  auto list = source.monitors();
  EXPECT_EQ(list.size(), 1u);
  if (list.empty()) return nullptr;
  std::promise<platform::FrameRef> got;
  auto future = got.get_future();
  std::once_flag once;
  platform::CaptureSource::Handlers handlers;
  handlers.frame = [&](platform::FrameRef f) { std::call_once(once, [&] { got.set_value(f); }); };
  auto stream = source.start(list.front().id, width, height, handlers);
  if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    stream->stop();
    ADD_FAILURE() << "no frame";
    return nullptr;
  }
  auto frame = future.get();
  stream->stop();
  return frame;
}

Sample firstFrame(platform::X11Capture& source) {
  auto frame = firstFrameAt(source, 32, 32);
  if (!frame) return {};
  Sample s{frame->width, frame->height};
  const size_t luma = size_t(frame->width) * frame->height;
  if (frame->pixels.size() < luma * 3 / 2) return s;
  // A corner away from the pointer, which Xvfb keeps in the middle.
  s.y = frame->pixels[size_t(2) * frame->width + 2];
  s.cb = frame->pixels[luma + size_t(1) * frame->width + 2];
  s.cr = frame->pixels[luma + size_t(1) * frame->width + 3];
  return s;
}

void expectRed(const Sample& s) {
  EXPECT_EQ(s.width, 32);
  EXPECT_EQ(s.height, 32);
  // Pure red in BT.601 full range (JPEG's): Y 76, Cb 85, Cr 255 (a blue would swap Cb and Cr).
  EXPECT_NEAR(s.y, 76, 4);
  EXPECT_NEAR(s.cb, 85, 4);
  EXPECT_NEAR(s.cr, 255, 4);
}

TEST(X11Capture, AFrameThroughTheSharedSegment) {
  VirtualDisplay display(VirtualDisplay::Options{.arguments = {"-noreset"}});
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  ASSERT_EQ(runX(display, "/usr/bin/xsetroot", {"-solid", "#ff0000"}), 0);
  platform::X11Capture source(display.name());
  expectRed(firstFrame(source));
}

TEST(X11Capture, AFrameWithoutSharedMemory) {
  VirtualDisplay display(VirtualDisplay::Options{.arguments = {"-noreset", "-extension", "MIT-SHM"}});
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  ASSERT_EQ(runX(display, "/usr/bin/xsetroot", {"-solid", "#ff0000"}), 0);
  platform::X11Capture source(display.name());
  expectRed(firstFrame(source));
}

// A full-size screen is taken a band of rows at a time, scaled or not, through the segment and
// without it: grey stripes across the whole height (each its own luma) must come out each at its
// place, the rows where bands meet and the last ones included.
TEST(X11Capture, BandsMakeTheWholePicture) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    int width;
    int height;
  };
  const std::vector<Case> cases = {
      {"scaled through the segment", {"-noreset"}, 1600, 900},
      {"scaled without shared memory", {"-noreset", "-extension", "MIT-SHM"}, 1600, 900},
      {"scaled to half", {"-noreset"}, 960, 540},
      {"at the monitor's size", {"-noreset"}, 1920, 1080},
  };
  constexpr int kStripes = 20;
  constexpr int kStripe = 1080 / kStripes;
  const auto grey = [](int stripe) { return 10 + stripe * 12; };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VirtualDisplay display(VirtualDisplay::Options{.width = 1920, .height = 1080, .arguments = c.arguments});
    ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
    Painter painter(display.name());
    ASSERT_TRUE(painter.ok());
    for (int i = 0; i < kStripes; ++i) {
      const uint32_t g = uint32_t(grey(i));
      ASSERT_TRUE(painter.fill(0, i * kStripe, 1920, kStripe, (g << 16) | (g << 8) | g));
    }
    platform::X11Capture source(display.name());
    auto frame = firstFrameAt(source, c.width, c.height);
    ASSERT_TRUE(frame);
    ASSERT_EQ(frame->width, c.width);
    ASSERT_EQ(frame->height, c.height);
    ASSERT_GE(frame->pixels.size(), size_t(c.width) * c.height * 3 / 2);
    // Full range: a grey's luma is the grey. Rows beside a stripe's edge mix the two; the pointer
    // sits in the middle, away from the column looked at.
    const int stripeRows = c.height / kStripes;
    int wrong = 0;
    for (int row = 0; row < c.height; ++row) {
      const int within = row % stripeRows;
      if (within < 3 || within >= stripeRows - 3) continue;
      const int got = frame->pixels[size_t(row) * c.width + 100];
      const int want = grey(row / stripeRows);
      if (std::abs(got - want) > 2 && wrong++ < 5) ADD_FAILURE() << "row " << row << ": " << got << ", not " << want;
    }
    EXPECT_EQ(wrong, 0);
    const size_t luma = size_t(c.width) * c.height;
    EXPECT_NEAR(frame->pixels[luma + size_t(c.height / 2 - 1) * c.width + 100], 128, 2);
  }
}

TEST(X11Capture, OneLookAsksListsAndStarts) {
  VirtualDisplay display(VirtualDisplay::Options{.arguments = {"-noreset"}});
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  Painter painter(display.name());
  ASSERT_TRUE(painter.ok());
  ASSERT_TRUE(painter.fill(0xff0000));
  platform::X11Capture source(display.name());
  auto look = source.look();
  EXPECT_TRUE(look->canSee());
  ASSERT_EQ(look->monitors().size(), 1u);
  EXPECT_EQ(look->mainDisplay(), look->monitors().front().id);
  EXPECT_FALSE(look->asleep(look->mainDisplay()));
  std::promise<platform::FrameRef> got;
  auto future = got.get_future();
  std::once_flag once;
  platform::CaptureSource::Handlers handlers;
  handlers.frame = [&](platform::FrameRef f) { std::call_once(once, [&] { got.set_value(f); }); };
  auto stream = look->start(look->mainDisplay(), 32, 32, handlers);
  ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(future.get()->width, 32);
  stream->stop();
  // The look's connection went with the stream: it starts nothing more.
  EXPECT_THROW(look->start(look->mainDisplay(), 32, 32, handlers), std::runtime_error);
}

TEST(X11Capture, ADisplayThatShrinksUnderItsCaptureEndsIt) {
  VirtualDisplay display(VirtualDisplay::Options{.width = 320, .height = 240, .arguments = {"-noreset"}});
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  Painter painter(display.name());
  ASSERT_TRUE(painter.ok());
  platform::X11Capture source(display.name());
  auto list = source.monitors();
  ASSERT_EQ(list.size(), 1u);
  std::promise<void> first;
  std::promise<void> stopped;
  std::once_flag firstOnce;
  std::once_flag stoppedOnce;
  platform::CaptureSource::Handlers handlers;
  handlers.frame = [&](platform::FrameRef) { std::call_once(firstOnce, [&] { first.set_value(); }); };
  handlers.stopped = [&] { std::call_once(stoppedOnce, [&] { stopped.set_value(); }); };
  auto ended = stopped.get_future();
  auto firstFrame = first.get_future();
  auto stream = source.start(list.front().id, 320, 240, handlers);
  ASSERT_EQ(firstFrame.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // xrandr shrinks the screen (and complains that the output no longer fits: its status is not
  // looked at), then a paint in what is left makes the capture look again.
  runX(display, "/usr/bin/xrandr", {"--fb", "160x120"});
  ASSERT_TRUE(painter.fill(0, 0, 16, 16, 0x00ff00));
  EXPECT_EQ(ended.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "the capture went on quietly at its old size";
  stream->stop();
}

TEST(X11Capture, TheSaverIsSleepAndWakingEndsIt) {
  VirtualDisplay display(VirtualDisplay::Options{.arguments = {"-noreset"}});
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  platform::X11Capture source(display.name());
  const uint32_t id = source.mainDisplay();
  EXPECT_FALSE(source.asleep(id));
  ASSERT_EQ(runX(display, "/usr/bin/xset", {"s", "activate"}), 0);
  EXPECT_TRUE(source.asleep(id));
  source.wake();
  EXPECT_FALSE(source.asleep(id));
}

}  // namespace
}  // namespace tarnwick::test
