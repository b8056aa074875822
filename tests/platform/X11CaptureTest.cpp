// The X11 capture source against a virtual display of the test's own: frames through the shared
// segment and without it, and the screen saver put on and taken off.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>

#include "base/Process.hpp"
#include "platform/X11Capture.hpp"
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

Sample firstFrame(platform::X11Capture& source) {
  auto list = source.monitors();
  EXPECT_EQ(list.size(), 1u);
  if (list.empty()) return {};
  std::promise<platform::FrameRef> got;
  auto future = got.get_future();
  std::once_flag once;
  platform::CaptureSource::Handlers handlers;
  handlers.frame = [&](platform::FrameRef f) { std::call_once(once, [&] { got.set_value(f); }); };
  auto stream = source.start(list.front().id, 32, 32, handlers);
  if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    stream->stop();
    ADD_FAILURE() << "no frame";
    return {};
  }
  auto frame = future.get();
  stream->stop();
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
  // Pure red in BT.601 video range: Y 81, Cb 90, Cr 240 (a blue would swap Cb and Cr).
  EXPECT_NEAR(s.y, 81, 4);
  EXPECT_NEAR(s.cb, 90, 4);
  EXPECT_NEAR(s.cr, 240, 4);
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
