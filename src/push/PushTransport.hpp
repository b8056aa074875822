#pragma once
// The two HTTPS roads out of the push service: Apple's push service (HTTP/2 only) and the maker's push
// relay. Each exchange is one Outbound call, HTTP/2 over TLS where the server offers it (nothing kept
// between requests, no proxy, no cookies, no redirects: a redirect's own status comes back as the
// answer), and runs on the blocking pool so the push service's strand is free meanwhile. Other implementations (tests,
// benchmarks) take their place through the two interfaces.
#include <asio/awaitable.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/Actor.hpp"
#include "client/CancelToken.hpp"

namespace tarnwick {

// One prepared request.
struct PushRequest {
  std::string url;
  std::string method = "POST";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  double timeout = 30;  // seconds for the whole exchange
};

// Apple's answer: the status and the "reason" of its JSON error body, when there is one.
struct APNSResponse {
  int status = 0;
  std::optional<std::string> reason;
};

// No answer came (no connection, time-out, TLS failure, or something that is not HTTP).
struct PushTransportError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class APNSTransport {
 public:
  virtual ~APNSTransport() = default;
  virtual asio::awaitable<APNSResponse> send(PushRequest request) = 0;
};

class RelayPushTransport {
 public:
  virtual ~RelayPushTransport() = default;
  // The answer's HTTP status.
  virtual asio::awaitable<int> send(PushRequest request) = 0;
};

// Settings of the HTTPS client. The hosts themselves are part of the request's URL.
struct PushTransportSettings {
  // A PEM file of the authorities to trust instead of the system's own.
  std::optional<std::string> caBundle;
  // Set when the service shuts down: exchanges still under way end at once.
  std::optional<CancelToken> cancel;
};

class ApplePushTransport final : public APNSTransport {
 public:
  // `blocking`: a BlockingPool's executor, where the exchanges run.
  explicit ApplePushTransport(Executor blocking, PushTransportSettings settings = {})
      : blocking_(std::move(blocking)), settings_(std::move(settings)) {}
  asio::awaitable<APNSResponse> send(PushRequest request) override;

 private:
  Executor blocking_;
  PushTransportSettings settings_;
};

class HTTPSRelayTransport final : public RelayPushTransport {
 public:
  explicit HTTPSRelayTransport(Executor blocking, PushTransportSettings settings = {})
      : blocking_(std::move(blocking)), settings_(std::move(settings)) {}
  asio::awaitable<int> send(PushRequest request) override;

 private:
  Executor blocking_;
  PushTransportSettings settings_;
};

}  // namespace tarnwick
