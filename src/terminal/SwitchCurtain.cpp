#include "terminal/SwitchCurtain.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <thread>

#include "terminal/SwitchScreen.hpp"

namespace tarnwick {

namespace {

// The frame's size when the terminal gives none.
constexpr int kRows = 40;
constexpr int kCols = 120;

}  // namespace

SwitchCurtain::SwitchCurtain(asio::any_io_executor executor, Options options)
    : strand_(asio::make_strand(std::move(executor))),
      options_(options),
      clock_(options.clock ? options.clock : Clock::system()) {}

bool SwitchCurtain::up() const {
  std::lock_guard guard(lock_);
  return up_;
}

void SwitchCurtain::raise(std::optional<std::string> from, std::optional<std::string> to,
                          std::optional<std::string> why) {
  // Written to a file or a pipe, a curtain would only be noise: nothing is drawn and nothing held.
  if (!::isatty(options_.output)) return;
  uint64_t generation = 0;
  {
    std::lock_guard guard(lock_);
    started_ = clock_->monotonic();
    held_.clear();
    up_ = true;
    generation = ++generation_;
    dropScheduled_ = false;
    tick_ = 0;
    from_ = std::move(from);
    to_ = std::move(to);
    why_ = std::move(why);
    writeLocked(SwitchScreen::enter);
  }
  asio::co_spawn(strand_, frames(weak_from_this(), generation), asio::detached);
}

bool SwitchCurtain::take(std::string_view bytes) {
  std::lock_guard guard(lock_);
  if (!up_) return false;
  // Mode changes and cursor moves of the starting agent pass; its first text waits, and everything
  // after it keeps its order behind it.
  if (held_.empty() && !SwitchScreen::hasText(bytes)) return false;
  held_.append(bytes);
  double left = minimum - (clock_->monotonic() - started_);
  if (left <= 0) {
    dropLocked();
  } else if (!dropScheduled_) {
    dropScheduled_ = true;
    asio::co_spawn(strand_, dropLater(weak_from_this(), generation_, left), asio::detached);
  }
  return true;
}

void SwitchCurtain::drop() {
  std::lock_guard guard(lock_);
  dropLocked();
}

void SwitchCurtain::dropLocked() {
  if (!up_) return;
  up_ = false;
  ++generation_;
  writeLocked(SwitchScreen::leave);
  if (!held_.empty()) writeLocked(held_);
  held_.clear();
}

void SwitchCurtain::writeLocked(std::string_view bytes) const {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(options_.output, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    return;
  }
}

asio::awaitable<void> SwitchCurtain::frames(std::weak_ptr<SwitchCurtain> self, uint64_t generation) {
  try {
    for (int64_t k = 0;; ++k) {
      std::shared_ptr<Clock> clock;
      double wait = 0;
      {
        auto curtain = self.lock();
        if (!curtain) co_return;
        std::lock_guard guard(curtain->lock_);
        if (curtain->generation_ != generation) co_return;
        clock = curtain->clock_;
        const double elapsed = clock->monotonic() - curtain->started_;
        // Frames keep to the raise's 120 ms grid; one that is late is not made up for.
        if (elapsed - k * frameEvery > frameEvery) k = static_cast<int64_t>(std::floor(elapsed / frameEvery));
        wait = k * frameEvery - elapsed;
      }
      if (wait > 0) co_await clock->sleep(wait);

      auto curtain = self.lock();
      if (!curtain) co_return;
      std::lock_guard guard(curtain->lock_);
      if (curtain->generation_ != generation || !curtain->up_) co_return;
      if (clock->monotonic() - curtain->started_ > maximum) {
        curtain->dropLocked();
        co_return;
      }
      int rows = kRows, cols = kCols;
      winsize ws{};
      if (::ioctl(curtain->options_.input, TIOCGWINSZ, &ws) == 0 && ws.ws_col != 0) {
        rows = ws.ws_row;
        cols = ws.ws_col;
      }
      ++curtain->tick_;
      curtain->writeLocked(
          SwitchScreen::frame(rows, cols, curtain->tick_, curtain->from_, curtain->to_, curtain->why_));
    }
  } catch (...) {  // expected: a frame that cannot be drawn ends the animation; the drop still comes
  }
}

asio::awaitable<void> SwitchCurtain::dropLater(std::weak_ptr<SwitchCurtain> self, uint64_t generation, double seconds) {
  try {
    std::shared_ptr<Clock> clock;
    {
      auto curtain = self.lock();
      if (!curtain) co_return;
      clock = curtain->clock_;
    }
    co_await clock->sleep(seconds);
    auto curtain = self.lock();
    if (!curtain) co_return;
    std::lock_guard guard(curtain->lock_);
    // Only the curtain this was scheduled for: a later raise keeps its own minimum.
    if (curtain->generation_ == generation) curtain->dropLocked();
  } catch (...) {  // expected: stopped before its time: the curtain goes with its terminal
  }
}

}  // namespace tarnwick
