#include "platform/FramePool.hpp"

#include <atomic>

namespace tarnwick::platform {

std::shared_ptr<Frame> FramePool::take(size_t bytes) {
  for (auto& buffer : buffers_) {
    // Only the pool holds it: nobody else can take a new reference, so it is free to be written.
    if (buffer.use_count() == 1) {
      // The last other holder's reads of the pixels happen before this writes them.
      std::atomic_thread_fence(std::memory_order_acquire);
      buffer->pixels.resize(bytes);
      return buffer;
    }
  }
  if (buffers_.size() >= limit_) return nullptr;
  auto fresh = std::make_shared<Frame>();
  fresh->pixels.resize(bytes);
  buffers_.push_back(fresh);
  return fresh;
}

size_t FramePool::held() const {
  size_t n = 0;
  for (const auto& buffer : buffers_) n += buffer.use_count() > 1;
  return n;
}

}  // namespace tarnwick::platform
