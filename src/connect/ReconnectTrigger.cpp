#include "connect/ReconnectTrigger.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <vector>

namespace tarnwick::connect {

uint64_t ReconnectTrigger::current() const {
  std::lock_guard guard(lock_);
  return current_;
}

size_t ReconnectTrigger::waiting() const {
  std::lock_guard guard(lock_);
  return waiters_.size();
}

void ReconnectTrigger::signal() {
  std::vector<std::shared_ptr<Bell>> woken;
  {
    std::lock_guard guard(lock_);
    ++current_;
    for (auto& [id, bell] : waiters_) woken.push_back(std::move(bell));
    waiters_.clear();
  }
  for (auto& bell : woken) bell->try_send(asio::error_code(), 1);
}

asio::awaitable<bool> ReconnectTrigger::wait(uint64_t after) {
  auto state = co_await asio::this_coro::cancellation_state;
  auto executor = co_await asio::this_coro::executor;
  auto bell = std::make_shared<Bell>(executor, 1);
  uint64_t id = 0;
  {
    std::lock_guard guard(lock_);
    if (state.cancelled() != asio::cancellation_type::none) co_return false;
    if (current_ != after) co_return true;
    id = next_++;
    waiters_.emplace(id, bell);
  }
  bool woken = false;
  try {
    auto [ec, value] = co_await bell->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    woken = !ec && value == 1;
  } catch (const std::exception&) {
    woken = false;
  }
  if (!woken) {
    std::lock_guard guard(lock_);
    // Taken out by a signal meanwhile: that signal woke it.
    if (waiters_.erase(id) == 0) woken = true;
  }
  co_return woken;
}

}  // namespace tarnwick::connect
