#include "platform/WakeWatch.hpp"

#include <time.h>

#include <asio/post.hpp>
#include <chrono>

namespace tarnwick::platform {

namespace {

double clockSeconds(clockid_t id) {
  timespec ts{};
  ::clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

std::shared_ptr<WakeWatch> WakeWatch::make(asio::any_io_executor executor, std::function<void()> onWake,
                                           Clocks clocks) {
  return std::shared_ptr<WakeWatch>(new WakeWatch(std::move(executor), std::move(onWake), std::move(clocks)));
}

WakeWatch::WakeWatch(asio::any_io_executor executor, std::function<void()> onWake, Clocks clocks)
    : timer_(std::move(executor)), onWake_(std::move(onWake)), clocks_(std::move(clocks)) {
  if (!clocks_.boottime) clocks_.boottime = [] { return clockSeconds(CLOCK_BOOTTIME); };
  if (!clocks_.monotonic) clocks_.monotonic = [] { return clockSeconds(CLOCK_MONOTONIC); };
}

bool WakeWatch::sample() {
  const double gap = clocks_.boottime() - clocks_.monotonic();
  const bool woke = lastGap_ && gap - *lastGap_ > kGap;
  lastGap_ = gap;
  if (woke && onWake_) onWake_();
  return woke;
}

void WakeWatch::start() {
  auto self = shared_from_this();
  asio::post(timer_.get_executor(), [self] {
    self->sample();
    self->arm();
  });
}

void WakeWatch::stop() {
  auto self = shared_from_this();
  asio::post(timer_.get_executor(), [self] {
    self->stopped_ = true;
    self->timer_.cancel();
  });
}

void WakeWatch::arm() {
  if (stopped_) return;
  timer_.expires_after(std::chrono::milliseconds(static_cast<int>(kPeriod * 1000)));
  std::weak_ptr<WakeWatch> weak = weak_from_this();
  timer_.async_wait([weak](const asio::error_code& ec) {
    auto self = weak.lock();
    if (!self || ec || self->stopped_) return;
    self->sample();
    self->arm();
  });
}

}  // namespace tarnwick::platform
