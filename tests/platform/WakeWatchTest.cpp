// Sleep noticed from the two clocks: only a gain of the boot-time clock over the monotonic one of
// more than 3 s between two samples is a wake, and the first sample never is.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "platform/WakeWatch.hpp"

using namespace tarnwick::platform;

TEST(WakeWatch, AGainOfTheBootTimeClockOverThreeSecondsIsAWake) {
  asio::io_context io;
  double boot = 100, mono = 50;
  int wakes = 0;
  auto watch = WakeWatch::make(
      io.get_executor(), [&] { ++wakes; }, WakeWatch::Clocks{[&] { return boot; }, [&] { return mono; }});
  struct Step {
    double boot, mono;
    bool wake;
  } steps[] = {
      {100, 50, false},    // the first sample has nothing to compare with
      {105, 55, false},    // both moved alike
      {112.9, 60, false},  // 2.9 s gained: not enough
      {121, 65, true},     // 3.1 s gained
      {126, 70, false},    // steady again
      {3726, 75, true},    // an hour asleep
      {3726.5, 75.5, false},
  };
  int expected = 0;
  for (const auto& s : steps) {
    boot = s.boot;
    mono = s.mono;
    EXPECT_EQ(watch->sample(), s.wake) << s.boot;
    if (s.wake) ++expected;
    EXPECT_EQ(wakes, expected);
  }
}

TEST(WakeWatch, OnTheRealClocksAnAwakeMachineReportsNothing) {
  asio::io_context io;
  int wakes = 0;
  auto watch = WakeWatch::make(io.get_executor(), [&] { ++wakes; });
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(watch->sample());
  watch->start();
  io.poll();
  watch->stop();
  io.run();  // the timer is cancelled, so the loop ends
  EXPECT_EQ(wakes, 0);
}
