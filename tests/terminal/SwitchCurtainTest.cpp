// The switch curtain on a clock the test moves: what passes at once, what waits and until when, the
// frames, the drop after 25 seconds, a second raise, and output that is no terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <memory>
#include <string>
#include <utility>

#include "base/Date.hpp"
#include "support/TempHome.hpp"
#include "support/TextPieces.hpp"
#include "terminal/SwitchCurtain.hpp"
#include "terminal/SwitchScreen.hpp"

namespace tarnwick {
namespace {

using test::count;

// A curtain drawing on a pseudo-terminal of 30 × 100, its strand run by the test.
class Curtain {
 public:
  Curtain() {
    winsize ws{};
    ws.ws_row = 30;
    ws.ws_col = 100;
    if (::openpty(&master_, &slave_, nullptr, nullptr, &ws) != 0) ADD_FAILURE() << "openpty";
    // Bytes as written, nothing added on the way.
    termios t{};
    ::tcgetattr(slave_, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(slave_, TCSANOW, &t);
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    SwitchCurtain::Options o;
    o.output = slave_;
    o.input = slave_;
    o.clock = clock_;
    curtain_ = std::make_shared<SwitchCurtain>(io_.get_executor(), o);
  }
  ~Curtain() {
    curtain_.reset();
    io_.poll();
    ::close(master_);
    ::close(slave_);
  }
  SwitchCurtain& operator*() { return *curtain_; }
  SwitchCurtain* operator->() { return curtain_.get(); }

  // Moves the clock on in steps of 10 ms, letting the frames and the delayed drop run at each.
  void advance(double seconds) {
    for (double done = 0; done < seconds - 1e-9;) {
      double step = std::min(0.01, seconds - done);
      clock_->advance(step);
      done += step;
      settle();
    }
    settle();
  }
  void settle() {
    for (int i = 0; i < 20; ++i) {
      io_.restart();
      size_t ran = io_.poll();
      collect();
      if (ran == 0) break;
    }
  }
  // Everything written to the terminal since the last look.
  // The terminal passes bytes on a moment after they are written: read until it stays quiet.
  std::string shown() {
    for (;;) {
      collect();
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 30) <= 0) break;
    }
    return std::exchange(shown_, {});
  }

 private:
  // Read as it comes, so the terminal's buffer never fills.
  void collect() {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) break;
      shown_.append(buf, static_cast<size_t>(n));
    }
  }

  asio::io_context io_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  int master_ = -1, slave_ = -1;
  std::shared_ptr<SwitchCurtain> curtain_;
  std::string shown_;
};

const std::string kLeave(SwitchScreen::leave);
const std::string kEnter(SwitchScreen::enter);

TEST(SwitchCurtain, ModesPassTextWaitsForTheMinimum) {
  Curtain c;
  c->raise("bob@example.com", "ann@example.com", std::nullopt);
  c.settle();
  std::string first = c.shown();
  EXPECT_EQ(first.rfind(kEnter, 0), 0u);
  EXPECT_NE(first.find("Moving this chat to ann"), std::string::npos);
  EXPECT_EQ(count(first, "Tarnwick"), 1u);  // the first frame at once

  // The starting agent's mode changes pass; its text is held.
  EXPECT_FALSE(c->take("\x1b[?1049h\x1b[?25l"));
  c.advance(0.5);
  EXPECT_TRUE(c->take("\x1b[Hfirst screen"));
  // Once something is held, what follows is held behind it even without text.
  EXPECT_TRUE(c->take("\x1b[?2004h"));
  c.advance(0.95);
  std::string meanwhile = c.shown();
  EXPECT_EQ(meanwhile.find("first screen"), std::string::npos);
  EXPECT_EQ(meanwhile.find(kLeave), std::string::npos);
  EXPECT_TRUE(c->up());

  c.advance(0.1);  // 1.55 s after the raise
  EXPECT_FALSE(c->up());
  std::string dropped = c.shown();
  size_t leave = dropped.find(kLeave);
  ASSERT_NE(leave, std::string::npos);
  EXPECT_EQ(dropped.substr(leave), kLeave + "\x1b[Hfirst screen\x1b[?2004h");
  // Down: nothing more is drawn, nothing held.
  c.advance(1);
  EXPECT_EQ(c.shown(), "");
  EXPECT_FALSE(c->take("later text"));
}

TEST(SwitchCurtain, TextAfterTheMinimumDropsAtOnce) {
  Curtain c;
  c->raise(std::nullopt, std::nullopt, std::nullopt);
  c.advance(1.6);
  c.shown();
  EXPECT_TRUE(c->take("hello"));
  // Without any wait: the curtain is down and the text written after it.
  EXPECT_EQ(c.shown(), kLeave + "hello");
}

TEST(SwitchCurtain, FramesEvery120Milliseconds) {
  Curtain c;
  c->raise(std::nullopt, std::nullopt, std::nullopt);
  c.advance(1.25);
  std::string frames = c.shown();
  EXPECT_EQ(count(frames, "Tarnwick"), 11u);  // 0, 0.12, ... 1.20
  // The frames fit the terminal: 30 rows, 19 lines from row 5.
  EXPECT_NE(frames.find("\x1b[5;1H"), std::string::npos);
  EXPECT_EQ(frames.find("\x1b[4;1H"), std::string::npos);
}

TEST(SwitchCurtain, DropsByItselfAfter25Seconds) {
  Curtain c;
  c->raise(std::nullopt, "ann", std::nullopt);
  c.advance(24.9);
  EXPECT_TRUE(c->up());
  EXPECT_EQ(c.shown().find(kLeave), std::string::npos);
  c.advance(0.3);
  EXPECT_FALSE(c->up());
  std::string end = c.shown();
  EXPECT_EQ(end.substr(end.size() - kLeave.size()), kLeave);
  c.advance(1);
  EXPECT_EQ(c.shown(), "");
}

TEST(SwitchCurtain, ASecondRaiseDiscardsWhatWasHeldAndRestartsTheClock) {
  Curtain c;
  c->raise(std::nullopt, "ann", std::nullopt);
  c.advance(0.2);
  EXPECT_TRUE(c->take("old agent text"));
  c.advance(1.0);
  c->raise(std::nullopt, "carl", std::nullopt);
  // The first raise's minimum passes: the second curtain stays.
  c.advance(0.5);
  EXPECT_TRUE(c->up());
  EXPECT_TRUE(c->take("new agent text"));
  c.advance(0.9);
  EXPECT_TRUE(c->up());
  c.advance(0.2);
  EXPECT_FALSE(c->up());
  std::string all = c.shown();
  EXPECT_EQ(all.find("old agent text"), std::string::npos);
  EXPECT_EQ(all.substr(all.rfind(kLeave)), kLeave + "new agent text");
  EXPECT_NE(all.find("Moving this chat to carl"), std::string::npos);
}

TEST(SwitchCurtain, DroppingWritesWhatWasHeld) {
  Curtain c;
  c->raise(std::nullopt, std::nullopt, std::nullopt);
  EXPECT_TRUE(c->take("held"));
  c.shown();
  c->drop();
  EXPECT_EQ(c.shown(), kLeave + "held");
  c->drop();  // down already: nothing
  EXPECT_EQ(c.shown(), "");
}

TEST(SwitchCurtain, OutputThatIsNoTerminalGetsNoCurtain) {
  test::TempHome home;
  int file = ::open((home.path() / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(file, 0);
  asio::io_context io;
  auto clock = std::make_shared<ManualClock>();
  SwitchCurtain::Options o;
  o.output = file;
  o.input = file;
  o.clock = clock;
  auto curtain = std::make_shared<SwitchCurtain>(io.get_executor(), o);
  curtain->raise("bob", "ann", "why");
  EXPECT_FALSE(curtain->up());
  EXPECT_FALSE(curtain->take("text"));
  clock->advance(2);
  io.poll();
  curtain->drop();
  ::close(file);
  EXPECT_EQ(home.readFile("out"), "");
}

}  // namespace
}  // namespace tarnwick
