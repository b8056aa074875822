#pragma once
// The client's background work: every request to the service runs on a plain thread of its own with
// a copy of what it needs and a child of the client's CancelToken, so a long answer never holds up a
// refresh. Two lanes keep the kinds apart for the count and the end: refreshes (lists, feeds) and
// actions (messages, answers, starts). At the end every task is cancelled and joined.
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "client/CancelToken.hpp"

namespace tarnwick::tui {

class Tasks {
 public:
  enum class Lane { refresh, action };

  Tasks() = default;
  ~Tasks() { stop(1.0); }
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;

  // Runs `work` on a thread of its own; its exceptions end only the task.
  void start(Lane lane, std::function<void(const CancelToken&)> work);
  // Tasks of `lane` still running.
  size_t running(Lane lane) const;
  // Cancels every task and joins them, waiting at most `patience` seconds; a task still running then
  // is left to end on its own (it holds only copies). Returns how many were left.
  size_t stop(double patience);

 private:
  struct Task {
    Lane lane;
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  };
  void reapLocked();

  CancelToken cancel_;
  mutable std::mutex mu_;
  std::list<Task> tasks_;
};

}  // namespace tarnwick::tui
