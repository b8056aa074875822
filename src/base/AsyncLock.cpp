#include "base/AsyncLock.hpp"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <utility>

namespace tarnwick {

void AsyncLock::Guard::release() {
  if (AsyncLock* lock = std::exchange(lock_, nullptr)) lock->unlock();
}

asio::awaitable<AsyncLock::Guard> AsyncLock::lock() {
  auto initiate = [this](auto handler) {
    using Handler = decltype(handler);
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto shared = std::make_shared<Handler>(std::move(handler));
    // Resumes the waiter on its own executor. The slot is cleared there first, so a cancellation
    // that comes later never reaches this lock.
    auto complete = [shared, slot](std::error_code ec, Guard guard) mutable {
      auto ex = asio::get_associated_executor(*shared);
      asio::post(ex, [shared, slot, ec, guard = std::move(guard)]() mutable {
        if (slot.is_connected()) slot.clear();
        (*shared)(ec, std::move(guard));
      });
    };
    std::unique_lock held(mutex_);
    if (!held_) {
      held_ = true;
      held.unlock();
      complete({}, Guard(this));
      return;
    }
    auto waiter = std::make_shared<Waiter>();
    waiter->complete = std::move(complete);
    // Assigned before the waiter can be granted: the slot belongs to the waiter's own thread.
    if (slot.is_connected()) {
      slot.assign([this, weak = std::weak_ptr<Waiter>(waiter)](asio::cancellation_type type) {
        if (type == asio::cancellation_type::none) return;
        auto w = weak.lock();
        if (w && withdraw(w)) w->complete(asio::error::operation_aborted, Guard());
      });
    }
    waiters_.push_back(waiter);
  };
  auto guard = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code, Guard)>(
      initiate, asio::use_awaitable);
  co_return guard;
}

void AsyncLock::unlock() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard held(mutex_);
    if (waiters_.empty()) {
      held_ = false;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  // The lock passes straight to the next waiter: it is never free in between, so nobody can jump
  // the queue.
  next->complete({}, Guard(this));
}

bool AsyncLock::withdraw(const std::shared_ptr<Waiter>& waiter) {
  std::lock_guard held(mutex_);
  for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
    if (*it == waiter) {
      waiters_.erase(it);
      return true;
    }
  }
  return false;
}

bool AsyncLock::locked() const {
  std::lock_guard held(mutex_);
  return held_;
}

size_t AsyncLock::waiting() const {
  std::lock_guard held(mutex_);
  return waiters_.size();
}

}  // namespace tarnwick
