#pragma once
// Wakes the tunnel's listen loop early. Every signal raises a generation and wakes every waiter once;
// a waiter is woken exactly once, by a signal or by the cancellation of its wait, whichever takes it
// out first, and a wait cancelled before it was stored never waits at all. Any thread may signal.
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace tarnwick::connect {

class ReconnectTrigger {
 public:
  uint64_t current() const;
  void signal();
  // True once the generation differs from `after`; false when the waiting coroutine is cancelled first.
  asio::awaitable<bool> wait(uint64_t after);
  size_t waiting() const;

 private:
  using Bell = asio::experimental::concurrent_channel<void(asio::error_code, int)>;
  mutable std::mutex lock_;  // current_, waiters_, next_
  uint64_t current_ = 0;
  uint64_t next_ = 0;
  std::map<uint64_t, std::shared_ptr<Bell>> waiters_;
};

}  // namespace tarnwick::connect
