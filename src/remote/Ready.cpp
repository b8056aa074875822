#include "remote/Ready.hpp"

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>
#include <utility>

namespace tarnwick::remote {

void Ready::set() {
  std::vector<std::function<void()>> waiting;
  {
    std::lock_guard lock(mu_);
    if (set_) return;
    set_ = true;
    waiting.swap(waiting_);
  }
  for (auto& resume : waiting) resume();
}

bool Ready::isSet() const {
  std::lock_guard lock(mu_);
  return set_;
}

asio::awaitable<void> Ready::wait() {
  auto park = [this](auto handler) {
    // Posted, never run here: the waiter resumes on its own executor, not inside set()'s caller.
    auto held = std::make_shared<decltype(handler)>(std::move(handler));
    auto resume = [held] {
      auto ex = asio::get_associated_executor(*held);
      asio::post(ex, std::move(*held));
    };
    {
      std::lock_guard lock(mu_);
      if (!set_) {
        waiting_.push_back(std::move(resume));
        return;
      }
    }
    resume();
  };
  return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(park), asio::use_awaitable);
}

}  // namespace tarnwick::remote
