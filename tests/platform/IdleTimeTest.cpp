// The idle time: unknown without a display, read from the X screen saver with one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "platform/IdleTime.hpp"
#include "support/ScopedEnv.hpp"
#include "support/VirtualDisplay.hpp"

namespace tarnwick {
namespace {

TEST(IdleTime, UnknownWithoutAReachableDisplay) {
  {
    test::ScopedEnv display("DISPLAY", nullptr);
    EXPECT_EQ(platform::idleSeconds(), std::nullopt);
  }
  {
    test::ScopedEnv display("DISPLAY", "");
    EXPECT_EQ(platform::idleSeconds(), std::nullopt);
  }
  {
    test::ScopedEnv display("DISPLAY", ":4711");
    EXPECT_EQ(platform::idleSeconds(), std::nullopt);
  }
}

// Under a virtual X server with the screen-saver extension the idle time is a small number that grows.
TEST(IdleTime, ReadFromARealDisplay) {
  ASSERT_TRUE(test::VirtualDisplay::installed()) << "Xvfb is not installed (scripts/setup installs it)";
  test::VirtualDisplay xvfb;
  ASSERT_FALSE(xvfb.name().empty()) << "the virtual display did not come up";
  std::optional<double> idle = platform::idleSecondsOn(xvfb.name());
  ASSERT_TRUE(idle.has_value());
  EXPECT_GE(*idle, 0);
  EXPECT_LT(*idle, 600);
}

}  // namespace
}  // namespace tarnwick
