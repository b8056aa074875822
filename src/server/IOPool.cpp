#include "server/IOPool.hpp"

#include <algorithm>

namespace tarnwick {

IOPool::IOPool(size_t threads)
    : context_(static_cast<int>(std::max<size_t>(threads, 1))), work_(context_.get_executor()) {
  threads_.reserve(std::max<size_t>(threads, 1));
  for (size_t i = 0; i < std::max<size_t>(threads, 1); ++i) threads_.emplace_back([this] { context_.run(); });
}

IOPool::~IOPool() {
  stop();
  join();
}

void IOPool::stop() {
  work_.reset();
  context_.stop();
}

void IOPool::join() {
  for (auto& t : threads_)
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
}

}  // namespace tarnwick
