#include "connect/Deleter.hpp"

#include <pthread.h>

#include <exception>
#include <iostream>

namespace tarnwick::connect {

Deleter::Deleter()
    : thread_([this] {
        pthread_setname_np(pthread_self(), "rtc-deleter");
        loop();
      }) {}

Deleter::~Deleter() { stop(); }

void Deleter::schedule(std::function<void()> job) {
  {
    std::lock_guard guard(lock_);
    if (!stopping_) {
      jobs_.push_back(std::move(job));
      wake_.notify_one();
      return;
    }
  }
  job();
}

void Deleter::stop() {
  {
    std::lock_guard guard(lock_);
    if (stopping_) return;
    stopping_ = true;
    wake_.notify_one();
  }
  if (thread_.joinable() && !onDeleterThread()) thread_.join();
}

void Deleter::loop() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock guard(lock_);
      wake_.wait(guard, [this] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    try {
      job();
    } catch (const std::exception& e) {
      std::cerr << "tarnwick: freeing a WebRTC handle failed: " << e.what() << "\n";
    }
  }
}

}  // namespace tarnwick::connect
