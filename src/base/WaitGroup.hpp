#pragma once
// Counts pieces of work that are still running and lets one coroutine await the moment the count
// reaches zero: connections being drained, loops being stopped, jobs in flight. add() and done()
// may be called from any thread; wait() hops onto the group's own strand to sleep.
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <cstddef>
#include <memory>

#include "base/Actor.hpp"

namespace tarnwick {

class WaitGroup : public Actor, public std::enable_shared_from_this<WaitGroup> {
 public:
  static std::shared_ptr<WaitGroup> make(Executor ex) {
    return std::shared_ptr<WaitGroup>(new WaitGroup(std::move(ex)));
  }

  void add(size_t n = 1) { count_.fetch_add(n); }
  // One piece ended; the last one wakes the waiter.
  void done();
  size_t count() const { return count_.load(); }
  // Returns once the count is zero (at once when it already is).
  asio::awaitable<void> wait();

 private:
  explicit WaitGroup(Executor ex);
  asio::awaitable<void> waitHere();

  std::atomic<size_t> count_{0};
  asio::steady_timer timer_;  // on the strand; cancelled to wake the waiter
};

}  // namespace tarnwick
