#pragma once
// A one-shot timer on the clock that keeps counting while the machine sleeps (CLOCK_BOOTTIME): a
// delay promised to someone ("SIGKILL two seconds after the stop") is over after a suspend too. A
// timerfd waited on by asio, so no thread sleeps.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>

namespace tarnwick {

class BootTimer {
 public:
  // Throws std::system_error when the system gives no timer.
  explicit BootTimer(asio::any_io_executor executor);
  BootTimer(const BootTimer&) = delete;
  BootTimer& operator=(const BootTimer&) = delete;

  // Waits `seconds` (0 or less: the next turn); false when cancel() ended the wait first.
  asio::awaitable<bool> wait(double seconds);
  void cancel();

 private:
  asio::posix::stream_descriptor fd_;
};

}  // namespace tarnwick
