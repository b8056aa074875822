#pragma once
// The last bytes a terminal wrote, in a ring of fixed capacity, each byte numbered by its offset since
// the terminal started (the first byte is 0). A reader keeps the offset it has read up to and asks
// for what came after it: it gets the bytes still held from there on, or learns that some fell out
// of the ring before it asked, so a reader that was away resumes from the oldest byte held. Not safe
// to share; the owner serialises appends and reads.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

class OutputRing {
 public:
  // What a read answers.
  struct Slice {
    std::string bytes;  // the bytes from offset `from` on, up to the end or the read's limit
    uint64_t from = 0;  // the offset of the first of them
    uint64_t next = 0;  // the offset to ask after next time: from + bytes.size()
    // The offset asked after fell out of the ring: the bytes between it and `from` are lost.
    bool lost = false;
    // The offset asked after lies beyond every byte written (a reader of another terminal, or of one
    // that started again): the bytes are read from the oldest held, as for a lost offset.
    bool pastEnd = false;
    bool operator==(const Slice&) const = default;
  };

  // A ring of `capacity` bytes (at least 1).
  explicit OutputRing(size_t capacity);

  // Adds output at the end; the oldest bytes make room. Bytes past the capacity keep only their last
  // `capacity`.
  void append(std::string_view bytes);
  // The bytes from offset `after` on (the reader has everything before it), at most `limit` of them.
  Slice read(uint64_t after, size_t limit = SIZE_MAX) const;

  size_t capacity() const { return buffer_.size(); }
  // The offset of the oldest byte held (the end when nothing is).
  uint64_t start() const { return end_ - held_; }
  // The offset one past the newest byte: every byte ever written.
  uint64_t end() const { return end_; }

 private:
  std::vector<char> buffer_;
  size_t held_ = 0;   // bytes held, at most the capacity
  uint64_t end_ = 0;  // bytes ever written; the newest sits at (end_ - 1) % capacity
};

}  // namespace tarnwick
