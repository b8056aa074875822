#pragma once
// The one writer of standard output in the `mcp` mode. Each reply goes out as one whole line: the
// callers are serialised, and a line longer than the pipe's buffer is written in as many pieces as
// the kernel takes, so no other reply can ever land inside it. A reader that has gone away (EPIPE) or
// any other write failure drops the line quietly; the writer never fails towards its caller.
#include <mutex>
#include <string_view>

namespace tarnwick {

class MCPOutput {
 public:
  // Writes to `fd` (standard output by default); the descriptor stays the caller's.
  explicit MCPOutput(int fd = 1) : fd_(fd) {}
  MCPOutput(const MCPOutput&) = delete;
  MCPOutput& operator=(const MCPOutput&) = delete;

  // Writes `line` followed by one line feed.
  void write(std::string_view line);

 private:
  std::mutex mutex_;
  int fd_;
};

}  // namespace tarnwick
