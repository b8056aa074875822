#pragma once
// A few frame buffers a capture reuses instead of allocating one a frame: a buffer is free again once
// every holder of the frame made in it (the still, a converter, a live encoder) has let it go.
#include <cstddef>
#include <memory>
#include <vector>

#include "platform/CaptureSource.hpp"

namespace tarnwick::platform {

class FramePool {
 public:
  static constexpr size_t kBuffers = 6;

  explicit FramePool(size_t buffers = kBuffers) : limit_(buffers) {}

  // A free buffer with room for `bytes`, or null when every buffer is still held (the capture skips a
  // frame rather than grow). Only the capture thread calls this.
  std::shared_ptr<Frame> take(size_t bytes);
  // How many buffers exist and how many are held outside the pool.
  size_t size() const { return buffers_.size(); }
  size_t held() const;

 private:
  size_t limit_;
  std::vector<std::shared_ptr<Frame>> buffers_;
};

}  // namespace tarnwick::platform
