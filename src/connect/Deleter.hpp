#pragma once
// One thread that frees library handles, one at a time in the order they were handed in. Deleting a
// handle waits for its pending callbacks, so it never runs on the thread that dropped the last
// reference, which may be one of the library's callback threads.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace tarnwick::connect {

class Deleter {
 public:
  Deleter();
  ~Deleter();  // stop()
  Deleter(const Deleter&) = delete;
  Deleter& operator=(const Deleter&) = delete;

  void schedule(std::function<void()> job);
  // Runs what is queued, then ends the thread. Later jobs run at once on the caller's thread.
  void stop();
  // Whether the calling thread is the deleter's own.
  bool onDeleterThread() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  void loop();

  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tarnwick::connect
