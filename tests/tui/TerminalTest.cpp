#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <thread>

#include "tui/Terminal.hpp"

namespace tarnwick::tui {
namespace {

TEST(TuiTerminal, SequencesHaveTheirLengths) {
  EXPECT_EQ(terminal::kEnter.size(), 38u);
  EXPECT_EQ(terminal::kLeave.size(), 46u);
}

TEST(TuiTerminal, SnapshotSizes) {
  struct Case {
    const char* value;
    int w, h;
  };
  const Case cases[] = {{nullptr, 150, 40},
                        {"150x40", 150, 40},
                        {"120x", 120, 120},
                        {"x", 150, 40},
                        {"", 150, 40},
                        {"0x0", 150, 40},
                        {"-5x10", 150, 40},
                        {"99999x1", 500, 1},
                        {"80x24x30", 80, 30},
                        {"+60x+16", 60, 16},
                        {"axb", 150, 40},
                        {"10xab", 10, 10},
                        {"100000000000000000000000x5", 500, 5},
                        {"20x-1", 150, 40},
                        {"1x1", 1, 1},
                        {"xx90xx30x", 90, 30}};
  for (const auto& c : cases) {
    auto [w, h] = terminal::snapshotSize(c.value);
    EXPECT_EQ(w, c.w) << (c.value ? c.value : "(none)");
    EXPECT_EQ(h, c.h) << (c.value ? c.value : "(none)");
  }
}

TEST(TuiTerminal, WriteAllTakesShortWritesAndGivesUpOnAFullPipe) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
  const int pipeSize = ::fcntl(fds[1], F_GETPIPE_SZ);
  std::string big(static_cast<size_t>(pipeSize) * 3, 'x');
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    while (got.size() < big.size()) {
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n > 0)
        got.append(buf, static_cast<size_t>(n));
      else
        std::this_thread::yield();
    }
  });
  EXPECT_EQ(terminal::writeAll(fds[1], big, 30), 0);
  reader.join();
  EXPECT_EQ(got, big);
  // Nobody reads: the pipe fills and, with no patience, the write gives up at once.
  EXPECT_EQ(terminal::writeAll(fds[1], big, 0), EAGAIN);
  ::close(fds[0]);
  ::signal(SIGPIPE, SIG_IGN);
  EXPECT_EQ(terminal::writeAll(fds[1], "y", 0), EPIPE);
  EXPECT_TRUE(terminal::gone(EPIPE));
  EXPECT_TRUE(terminal::gone(EIO));
  EXPECT_FALSE(terminal::gone(EAGAIN));
  ::close(fds[1]);
}

TEST(TuiTerminal, SessionTakesAndGivesBackTheTerminal) {
  int master = -1, slave = -1;
  winsize ws{};
  ws.ws_col = 90;
  ws.ws_row = 30;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, &ws), 0);
  termios before{};
  ASSERT_EQ(::tcgetattr(slave, &before), 0);
  EXPECT_EQ(terminal::windowSize(slave), std::make_pair(90, 30));
  {
    terminal::Session s(slave, slave);
    EXPECT_EQ(s.enter(), 0);
    termios raw{};
    ::tcgetattr(slave, &raw);
    EXPECT_EQ(raw.c_lflag & (ECHO | ICANON | ISIG | IEXTEN), 0u);
    EXPECT_EQ(raw.c_iflag & (ICRNL | IXON), 0u);
    EXPECT_EQ(raw.c_oflag, before.c_oflag);
    EXPECT_EQ(raw.c_cc[VMIN], before.c_cc[VMIN]);
    // Leaves on destruction, as when a throw unwinds the client.
  }
  termios after{};
  ::tcgetattr(slave, &after);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  std::string shown;
  char buf[512];
  ::fcntl(master, F_SETFL, O_NONBLOCK);
  for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) shown.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(shown, std::string(terminal::kEnter) + std::string(terminal::kLeave));
  ws.ws_col = 0;
  ::ioctl(master, TIOCSWINSZ, &ws);
  EXPECT_FALSE(terminal::windowSize(slave));
  ::close(master);
  ::close(slave);
}

TEST(TuiTerminal, SignalsBecomeAByteOnThePipe) {
  terminal::SignalPipe pipe;
  EXPECT_FALSE(pipe.drain());
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
    ::raise(sig);
    EXPECT_TRUE(pipe.drain()) << sig;
    EXPECT_FALSE(pipe.drain());
  }
}

}  // namespace
}  // namespace tarnwick::tui
