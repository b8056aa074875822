#include "platform/UnixSocket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>

#include "base/UniqueFd.hpp"

namespace tarnwick::platform {

namespace {

using Steady = std::chrono::steady_clock;

constexpr size_t kChunk = 16384;

// Milliseconds left before `deadline`, at least 0.
int millisLeft(Steady::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()).count();
  if (left <= 0) return 0;
  return left > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(left);
}

// Waits until `fd` is ready for `events` or the deadline passes.
bool ready(int fd, short events, Steady::time_point deadline) {
  for (;;) {
    struct pollfd p {
      fd, events, 0
    };
    int n = ::poll(&p, 1, millisLeft(deadline));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

}  // namespace

std::optional<std::string> unixExchange(const std::string& path, std::string_view request, size_t maxAnswer,
                                        double waitSeconds) {
  struct sockaddr_un address {};
  static_assert(sizeof(address.sun_path) > kUnixSocketPathLimit);
  if (path.empty() || path.size() > kUnixSocketPathLimit || path.find('\0') != std::string::npos) return std::nullopt;
  if (!(waitSeconds > 0)) return std::nullopt;
  const auto deadline =
      Steady::now() + std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(waitSeconds));

  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::nullopt;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());

  // A peer whose backlog is full keeps a blocking connect waiting; the send time-out bounds that.
  struct timeval limit {};
  double whole = std::floor(waitSeconds);
  limit.tv_sec = static_cast<time_t>(whole);
  limit.tv_usec = static_cast<suseconds_t>((waitSeconds - whole) * 1e6);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  for (;;) {
    if (::connect(fd.get(), reinterpret_cast<const struct sockaddr*>(&address), sizeof address) == 0) break;
    if (errno != EINTR) return std::nullopt;
  }
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0) return std::nullopt;

  // MSG_NOSIGNAL: a peer that went away must not raise SIGPIPE in the service.
  size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n = ::send(fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && ready(fd.get(), POLLOUT, deadline)) continue;
    return std::nullopt;
  }
  ::shutdown(fd.get(), SHUT_WR);

  // Reads never take more than one byte past the limit, so an answer of exactly `maxAnswer` bytes is
  // read whole and a longer one is known to be too long.
  std::string answer;
  char buffer[kChunk];
  while (answer.size() <= maxAnswer) {
    size_t room = std::min(kChunk, maxAnswer + 1 - answer.size());
    ssize_t n = ::recv(fd.get(), buffer, room, 0);
    if (n > 0) {
      answer.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && ready(fd.get(), POLLIN, deadline)) continue;
    break;  // the wait is over or the peer failed: what arrived is the answer
  }
  if (answer.size() > maxAnswer) return std::nullopt;
  return answer;
}

}  // namespace tarnwick::platform
