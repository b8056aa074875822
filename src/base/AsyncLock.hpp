#pragma once
// A lock for coroutines: `auto guard = co_await lock.lock();` waits without holding a thread, and the
// waiters get the lock strictly in the order they asked. A waiter whose caller is cancelled leaves the
// queue (its lock() throws operation_aborted) and never holds the lock. The guard releases on
// destruction, an exception included; a grant whose waiter is gone before it resumes is released
// too, so a vanished caller never leaves the lock held. Usable from any thread and executor.
#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <system_error>

namespace tarnwick {

class AsyncLock {
 public:
  // Holds the lock until destroyed or released; an empty guard holds nothing.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        lock_ = std::exchange(other.lock_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }
    // Gives the lock to the next waiter now (idempotent).
    void release();
    bool holds() const { return lock_ != nullptr; }

   private:
    friend class AsyncLock;
    explicit Guard(AsyncLock* lock) : lock_(lock) {}
    AsyncLock* lock_ = nullptr;
  };

  AsyncLock() = default;
  AsyncLock(const AsyncLock&) = delete;
  AsyncLock& operator=(const AsyncLock&) = delete;

  // Waits for the lock, after everyone who asked before. Throws system_error operation_aborted when
  // the caller is cancelled while waiting.
  asio::awaitable<Guard> lock();
  // For tests and diagnostics.
  bool locked() const;
  size_t waiting() const;

 private:
  struct Waiter {
    // Completes the waiter's lock(): an error, or the guard it now holds.
    std::function<void(std::error_code, Guard)> complete;
  };
  // Hands the lock to the oldest waiter, or marks it free.
  void unlock();
  // Removes a waiter that was cancelled; false when it was already granted.
  bool withdraw(const std::shared_ptr<Waiter>& waiter);

  mutable std::mutex mutex_;
  bool held_ = false;
  std::list<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace tarnwick
