#include "client/LoopbackClient.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "base/Errors.hpp"
#include "base/UniqueFd.hpp"
#include "http/HTTPResponseParser.hpp"

namespace tarnwick::loopback {

namespace {

using Clock = std::chrono::steady_clock;

// How often a wait looks at its cancel token.
constexpr std::chrono::milliseconds kCancelCheck{50};

[[noreturn]] void unreachable(const std::string& why) { throw Error(Error::Kind::unreachable, why); }

// Waits until `fd` is ready for `events` (or has failed, which the next call on it reports).
void awaitReady(int fd, short events, Deadline deadline, const CancelToken& cancel) {
  for (;;) {
    if (cancel.cancelled()) throw Cancelled();
    Clock::time_point now = Clock::now();
    if (now >= deadline) unreachable("the service did not answer in time");
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    pollfd p{fd, events, 0};
    // EINTR (a hook's watchdog timer) only means: look at the clock again.
    if (::poll(&p, 1, static_cast<int>(std::min(left, kCancelCheck).count())) > 0) return;
  }
}

// A header value or line may not end early: CR and LF never reach the wire.
std::string oneLine(std::string s) {
  std::erase_if(s, [](char c) { return c == '\r' || c == '\n'; });
  return s;
}

std::string wireOf(uint16_t port, const HTTPRequest& request) {
  std::string out = oneLine(request.method) + " " + oneLine(request.target) + " HTTP/1.1\r\n";
  out += "host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const auto& [name, value] : request.headers)
    if (name != "host" && name != "content-length" && name != "connection")
      out += oneLine(name) + ": " + oneLine(value) + "\r\n";
  const std::string& m = request.method;
  if (!request.body.empty() || m == "POST" || m == "PUT" || m == "PATCH")
    out += "content-length: " + std::to_string(request.body.size()) + "\r\n";
  out += "connection: close\r\n\r\n";
  return out + request.body;
}

UniqueFd connectTo(uint16_t port, Deadline deadline, const CancelToken& cancel) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) unreachable("no socket could be made");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
  if (errno != EINPROGRESS && errno != EINTR) unreachable("the service refused the connection");
  awaitReady(fd.get(), POLLOUT, deadline, cancel);
  int error = 0;
  socklen_t size = sizeof error;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0)
    unreachable("the service refused the connection");
  return fd;
}

// Writes all of `bytes`. A service that has already answered and closed (a refusal before the whole
// body arrived) ends the writing early, and its answer is read as usual.
void writeAll(int fd, std::string_view bytes, Deadline deadline, const CancelToken& cancel) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      awaitReady(fd, POLLOUT, deadline, cancel);
    } else if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) {
      return;
    } else {
      unreachable("the request could not be sent");
    }
  }
}

HTTPResponse readAnswer(int fd, Deadline deadline, const CancelToken& cancel) {
  HTTPResponseParser parser;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      awaitReady(fd, POLLIN, deadline, cancel);
      continue;
    }
    if (n < 0) unreachable("the connection to the service broke");
    std::optional<HTTPResponse> answer =
        n == 0 ? parser.end() : parser.feed(std::string_view(buffer, static_cast<size_t>(n)));
    if (answer) return std::move(*answer);
    if (n == 0) unreachable("the service closed the connection before its answer was complete");
  }
}

}  // namespace

HTTPResponse exchange(uint16_t port, const HTTPRequest& request, Deadline deadline, const CancelToken& cancel) {
  if (cancel.cancelled()) throw Cancelled();
  UniqueFd fd = connectTo(port, deadline, cancel);
  writeAll(fd.get(), wireOf(port, request), deadline, cancel);
  try {
    return readAnswer(fd.get(), deadline, cancel);
  } catch (const HTTPResponseParser::NotHTTP& e) {
    throw Error(Error::Kind::notHTTP, e.what());
  }
}

}  // namespace tarnwick::loopback
