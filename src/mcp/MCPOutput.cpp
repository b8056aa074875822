#include "mcp/MCPOutput.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace tarnwick {

void MCPOutput::write(std::string_view line) {
  std::string bytes;
  bytes.reserve(line.size() + 1);
  bytes.append(line);
  bytes.push_back('\n');

  std::lock_guard lock(mutex_);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A parent may hand us a non-blocking pipe: wait until it drains instead of losing the rest.
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return;
      if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return;
      continue;
    }
    return;  // EPIPE and every other failure: the line is dropped.
  }
}

}  // namespace tarnwick
