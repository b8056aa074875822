#include "terminal/OutputRing.hpp"

#include <algorithm>
#include <cstring>

namespace tarnwick {

OutputRing::OutputRing(size_t capacity) : buffer_(std::max<size_t>(capacity, 1)) {}

void OutputRing::append(std::string_view bytes) {
  if (bytes.empty()) return;
  const size_t size = buffer_.size();
  // Only the last `size` bytes can stay: the ones before them would be overwritten at once.
  if (bytes.size() > size) {
    end_ += bytes.size() - size;
    bytes.remove_prefix(bytes.size() - size);
  }
  size_t at = static_cast<size_t>(end_ % size);
  size_t first = std::min(bytes.size(), size - at);
  std::memcpy(buffer_.data() + at, bytes.data(), first);
  std::memcpy(buffer_.data(), bytes.data() + first, bytes.size() - first);
  end_ += bytes.size();
  held_ = std::min(size, held_ + bytes.size());
}

OutputRing::Slice OutputRing::read(uint64_t after, size_t limit) const {
  Slice out;
  uint64_t from = after;
  if (after > end_) {
    out.pastEnd = true;
    from = start();
  } else if (after < start()) {
    out.lost = true;
    from = start();
  }
  const size_t size = buffer_.size();
  size_t count = static_cast<size_t>(std::min<uint64_t>(end_ - from, limit));
  out.from = from;
  out.next = from + count;
  out.bytes.resize(count);
  size_t at = static_cast<size_t>(from % size);
  size_t first = std::min(count, size - at);
  std::memcpy(out.bytes.data(), buffer_.data() + at, first);
  std::memcpy(out.bytes.data() + first, buffer_.data(), count - first);
  return out;
}

}  // namespace tarnwick
