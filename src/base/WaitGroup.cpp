#include "base/WaitGroup.hpp"

#include <asio/redirect_error.hpp>

namespace tarnwick {

WaitGroup::WaitGroup(Executor ex) : Actor(std::move(ex)), timer_(strand(), asio::steady_timer::time_point::max()) {}

void WaitGroup::done() {
  if (count_.fetch_sub(1) != 1) return;
  asio::post(strand(), [self = shared_from_this()] { self->timer_.cancel(); });
}

asio::awaitable<void> WaitGroup::wait() { return onStrand(waitHere()); }

asio::awaitable<void> WaitGroup::waitHere() {
  // The count is read on the strand and the wake-up is posted to it, so a done() between the read
  // and the wait still wakes this wait.
  while (count_.load() > 0) {
    std::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    co_await timer_.async_wait(token);
  }
}

}  // namespace tarnwick
