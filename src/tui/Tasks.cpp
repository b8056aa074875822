#include "tui/Tasks.hpp"

#include <chrono>
#include <exception>

namespace tarnwick::tui {

void Tasks::reapLocked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

void Tasks::start(Lane lane, std::function<void(const CancelToken&)> work) {
  std::lock_guard g(mu_);
  reapLocked();
  Task t{lane, {}, std::make_shared<std::atomic<bool>>(false)};
  auto done = t.done;
  CancelToken token = cancel_.child();
  t.thread = std::thread([work = std::move(work), token, done] {
    try {
      work(token);
    } catch (...) {  // expected: a task reports its outcome in the view state; the screen owns stderr
    }
    done->store(true);
  });
  tasks_.push_back(std::move(t));
}

size_t Tasks::running(Lane lane) const {
  std::lock_guard g(mu_);
  size_t n = 0;
  for (const auto& t : tasks_)
    if (t.lane == lane && !t.done->load()) ++n;
  return n;
}

size_t Tasks::stop(double patience) {
  cancel_.cancel();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(patience);
  std::lock_guard g(mu_);
  for (;;) {
    reapLocked();
    if (tasks_.empty() || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  size_t left = tasks_.size();
  // Past the patience the process is ending anyway; the thread holds only copies.
  for (auto& t : tasks_) t.thread.detach();
  tasks_.clear();
  return left;
}

}  // namespace tarnwick::tui
