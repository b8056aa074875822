#pragma once
// The service's event loop: one io_context run by a pool of threads. Threads are cheap and some
// actors block (as the services they stand for do), so the default is generous.
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <cstddef>
#include <thread>
#include <vector>

#include "base/Actor.hpp"

namespace tarnwick {

class IOPool {
 public:
  static constexpr size_t defaultThreads = 16;

  explicit IOPool(size_t threads = defaultThreads);
  // Stops the context and joins the threads.
  ~IOPool();
  IOPool(const IOPool&) = delete;
  IOPool& operator=(const IOPool&) = delete;

  Executor executor() { return context_.get_executor(); }
  asio::io_context& context() { return context_; }

  // Ends every pending handler and lets the threads return; idempotent.
  void stop();
  // Waits for the threads (after stop(), or once the context runs out of work).
  void join();

 private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace tarnwick
