// The idle time: unknown without a display, read from the X screen saver with one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/IdleTime.hpp"
#include "support/ScopedEnv.hpp"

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
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/Xvfb")) << "Xvfb is not installed (scripts/setup installs it)";
  const std::string display = ":" + std::to_string(180 + ::getpid() % 500);
  pid_t pid = fork();
  if (pid == 0) {
    execl("/usr/bin/Xvfb", "Xvfb", display.c_str(), "-nolisten", "tcp", "-screen", "0", "64x64x24",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  std::optional<double> idle;
  for (int i = 0; i < 100 && !idle; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    idle = platform::idleSecondsOn(display);
  }
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  ASSERT_TRUE(idle.has_value());
  EXPECT_GE(*idle, 0);
  EXPECT_LT(*idle, 600);
}

}  // namespace
}  // namespace tarnwick
