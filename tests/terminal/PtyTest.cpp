// A pseudo-terminal with real programs on it: what they write reaches the master, the slave is their
// controlling terminal of the size asked for (and of the new one after a resize), they get exactly
// the environment given, and their end gives their status.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>

#include "terminal/Pty.hpp"

namespace tarnwick {
namespace {

// What the master gives until `wanted` has appeared in it, for up to five seconds.
std::string readUntil(const Pty& pty, const std::string& wanted) {
  std::string out;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (out.find(wanted) == std::string::npos && std::chrono::steady_clock::now() < until) {
    pollfd p{pty.master(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buffer[4096];
    ssize_t n = ::read(pty.master(), buffer, sizeof buffer);
    if (n > 0) out.append(buffer, static_cast<size_t>(n));
    if (n < 0 && errno != EINTR && errno != EAGAIN) break;
  }
  return out;
}

const Pty::Environment kPath = {{"PATH", "/usr/bin:/bin"}};

TEST(Pty, AProgramRunsOnTheSlaveAsItsTerminal) {
  Pty pty;
  ASSERT_TRUE(pty.open({24, 100}));
  EXPECT_GE(pty.master(), 0);
  EXPECT_GE(pty.slave(), 0);
  EXPECT_TRUE(pty.slavePath().starts_with("/dev/pts/")) << pty.slavePath();
  auto pid = pty.start({"/bin/sh", "-c", "tty; stty size; echo done; exit 3"}, kPath);
  ASSERT_TRUE(pid);
  std::string out = readUntil(pty, "done");
  EXPECT_NE(out.find(pty.slavePath()), std::string::npos) << out;
  EXPECT_NE(out.find("24 100"), std::string::npos) << out;
  EXPECT_EQ(Pty::wait(*pid), 3);
}

TEST(Pty, AResizeIsWhatTheNextProgramSees) {
  Pty pty;
  ASSERT_TRUE(pty.open({40, 120}));
  pty.resize({30, 90});
  auto pid = pty.start({"/bin/sh", "-c", "stty size; echo done"}, kPath);
  ASSERT_TRUE(pid);
  std::string out = readUntil(pty, "done");
  EXPECT_NE(out.find("30 90"), std::string::npos) << out;
  EXPECT_EQ(Pty::wait(*pid), 0);
}

TEST(Pty, TheEnvironmentIsExactlyTheOneGiven) {
  Pty pty;
  ASSERT_TRUE(pty.open({24, 80}));
  pty.nonBlocking();
  auto pid = pty.start({"/usr/bin/env"}, {{"ONLY", "this"}});
  ASSERT_TRUE(pid);
  EXPECT_EQ(Pty::wait(*pid), 0);
  std::string out = readUntil(pty, "ONLY=this");
  EXPECT_EQ(out, "ONLY=this\r\n");
}

TEST(Pty, StatusesAndFailures) {
  Pty pty;
  ASSERT_TRUE(pty.open({24, 80}));
  auto killed = pty.start({"/bin/sh", "-c", "kill -TERM $$"}, kPath);
  ASSERT_TRUE(killed);
  EXPECT_EQ(Pty::wait(*killed), 128 + SIGTERM);
  EXPECT_EQ(pty.start({"/nonexistent/program"}, kPath), std::nullopt);
  EXPECT_EQ(pty.start({}, kPath), std::nullopt);

  pty.close();
  EXPECT_EQ(pty.master(), -1);
  EXPECT_EQ(pty.slave(), -1);
  EXPECT_EQ(pty.slavePath(), "");
}

}  // namespace
}  // namespace tarnwick
