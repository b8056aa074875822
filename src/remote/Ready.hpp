#pragma once
// A one-time event: coroutines on any executor wait for it, and set() from any thread resumes each
// of them on its own executor. Waiting after the event resumes at once.
#include <asio/awaitable.hpp>
#include <functional>
#include <mutex>
#include <vector>

namespace tarnwick::remote {

class Ready {
 public:
  void set();
  bool isSet() const;
  // The event must outlive the wait (its waiters hold it).
  asio::awaitable<void> wait();

 private:
  mutable std::mutex mu_;
  bool set_ = false;
  std::vector<std::function<void()>> waiting_;
};

}  // namespace tarnwick::remote
