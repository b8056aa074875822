#pragma once
// One caller of Store::wait: a timer that never fires on its own and is cancelled to wake the caller
// when its item changes. Lives on the store's strand.
#include <asio/steady_timer.hpp>

#include "core/Store.hpp"

namespace tarnwick {

struct Store::Waiter {
  explicit Waiter(const Executor& ex) : timer(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer timer;
  bool woken = false;
  void wake() {
    woken = true;
    timer.cancel();
  }
};

}  // namespace tarnwick
