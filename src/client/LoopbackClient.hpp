#pragma once
// The command line's calls to the service on 127.0.0.1: one HTTP/1.1 exchange over a plain socket,
// read with the house parser. The agent-side programs (hooks, the question hook, ask and notify) run
// as a fresh process on every agent event, and libcurl's start alone cost them several times a whole
// run; nothing here loads a library. No TLS, no proxy, no redirects, nothing pooled: one connection
// per exchange, closed before it returns. Calls to other hosts use outbound::perform.
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "client/CancelToken.hpp"
#include "http/HTTPRequest.hpp"
#include "http/HTTPResponse.hpp"

namespace tarnwick::loopback {

using Deadline = std::chrono::steady_clock::time_point;
// No limit: the exchange waits as long as the service takes.
inline constexpr Deadline kNoDeadline = Deadline::max();

// No usable answer.
class Error : public std::runtime_error {
 public:
  enum class Kind {
    unreachable,  // no connection, a reset, the deadline, or an answer cut short
    notHTTP,      // what came back is not an HTTP answer
  };
  Error(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// Sends `request` to 127.0.0.1:`port` (its method, its target exactly as given, its headers, a
// "host" and, with a body or for POST, PUT and PATCH, a "content-length") and returns the answer, its
// header names lower-cased, as soon as its body is complete. Blocks; connecting, writing and reading
// all end at `deadline`. Throws Error, or Cancelled once `cancel` is set (looked at every 50 ms
// while it waits).
HTTPResponse exchange(uint16_t port, const HTTPRequest& request, Deadline deadline, const CancelToken& cancel);

}  // namespace tarnwick::loopback
