#include "http/MemoryReturn.hpp"

#include <malloc.h>

#include <asio/steady_timer.hpp>
#include <atomic>
#include <mutex>

namespace tarnwick {

std::optional<TrimSchedule::Clock::duration> TrimSchedule::large(Clock::time_point now) {
  if (due_) return std::nullopt;
  due_ = true;
  if (!last_ || now - *last_ >= gap_) return Clock::duration::zero();
  return *last_ + gap_ - now;
}

void TrimSchedule::ran(Clock::time_point now) {
  due_ = false;
  last_ = now;
}

struct MemoryReturn::State : std::enable_shared_from_this<State> {
  State(Executor ex, Options o) : timer(ex), options(std::move(o)), schedule(options.gap) {}

  asio::steady_timer timer;
  Options options;
  std::mutex mu;
  TrimSchedule schedule;
  bool stopped = false;
  std::atomic<size_t> trims{0};

  void run() {
    {
      std::lock_guard lock(mu);
      if (stopped) return;
      schedule.ran(TrimSchedule::Clock::now());
    }
    if (options.trim) {
      options.trim();
    } else {
      ::malloc_trim(0);
    }
    ++trims;
  }
};

MemoryReturn::MemoryReturn(Executor executor) : MemoryReturn(std::move(executor), Options{}) {}

MemoryReturn::MemoryReturn(Executor executor, Options options)
    : state_(std::make_shared<State>(std::move(executor), std::move(options))) {}

MemoryReturn::~MemoryReturn() {
  std::lock_guard lock(state_->mu);
  state_->stopped = true;
  state_->timer.cancel();
}

void MemoryReturn::noted(size_t received, size_t sent) {
  if (received < state_->options.large && sent < state_->options.large) return;
  std::lock_guard lock(state_->mu);
  if (state_->stopped) return;
  auto wait = state_->schedule.large(TrimSchedule::Clock::now());
  if (!wait) return;
  state_->timer.expires_after(*wait);
  state_->timer.async_wait([state = state_](std::error_code ec) {
    if (!ec) state->run();
  });
}

size_t MemoryReturn::trims() const { return state_->trims; }

}  // namespace tarnwick
