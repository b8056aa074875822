#pragma once
// A webrtcbin promise whose reply is waited for with a limit: past it the promise is interrupted and
// the wait ends, so a webrtcbin that never replies cannot hold the thread that asked.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "connect/GstLibrary.hpp"

namespace tarnwick::connect {

class GstPromiseWait {
 public:
  explicit GstPromiseWait(const GstLibrary& g);
  ~GstPromiseWait();
  GstPromiseWait(const GstPromiseWait&) = delete;
  GstPromiseWait& operator=(const GstPromiseWait&) = delete;

  GstPromise* promise() const { return promise_; }
  // REPLIED with the reply readable from promise(); INTERRUPTED when the limit passed first.
  GstPromiseResult wait(std::chrono::milliseconds limit);

 private:
  struct Changed {
    std::mutex lock;
    std::condition_variable cv;
    bool changed = false;
  };
  const GstLibrary& g_;
  std::shared_ptr<Changed> changed_ = std::make_shared<Changed>();
  GstPromise* promise_ = nullptr;
};

}  // namespace tarnwick::connect
