#pragma once
// The device's client of the maker's signaling service. Every request is signed with the device key:
// "x-mirrow-key" (Base64 X9.63), "x-mirrow-time" (whole milliseconds) and "x-mirrow-signature" (Base64
// DER) over the five lines "mirrow-signal-v1", method, path, that time and the body's SHA-256 in hex.
// The path signed is the path after the base address's own path, and it goes out exactly as signed
// (no folding of "/../"). Immutable after construction, so one client serves any number of callers.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/Actor.hpp"
#include "base/Date.hpp"
#include "client/CancelToken.hpp"
#include "client/Outbound.hpp"
#include "connect/Envelope.hpp"
#include "connect/ListenStream.hpp"

namespace tarnwick::connect {

class DeviceIdentity;

struct SignalingOptions {
  // Each is a limit on time without a byte moving, never on the whole exchange: a stream with its
  // keep-alives or a large upload that is still moving is not cut off.
  std::chrono::milliseconds request{60'000};
  std::chrono::milliseconds listenIdle{45'000};
  // How long a listen stream's reader waits on a consumer that takes nothing while its queue is full.
  std::chrono::milliseconds listenStall{5'000};
  std::chrono::milliseconds upload{300'000};
  // Stops every exchange of this client (the service's shutdown).
  std::optional<CancelToken> stop;
  std::shared_ptr<Clock> clock;  // the signing time; the system's when empty
};

class SignalingClient {
 public:
  using Options = SignalingOptions;

  static constexpr size_t kHashChunk = 1 << 20;

  // `blocking` runs the exchanges (a BlockingPool's executor).
  SignalingClient(std::string base, std::shared_ptr<const DeviceIdentity> identity, Executor blocking,
                  Options options = {});

  const std::string& base() const { return base_; }
  const DeviceIdentity& identity() const { return *identity_; }
  Executor blocking() const { return blocking_; }
  const Options& options() const { return options_; }

  // A signed request, not sent: the base with `path` appended, the three signature headers, and a
  // non-empty body with "content-type: application/json" (an empty one leaves both out). Its idle
  // limit is the request limit; the caller may change it. Throws what the identity throws.
  outbound::Request request(std::string_view method, std::string_view path, std::string body) const;

  // Only 202 succeeds; any other status fails with peerFailed "signaling refused the message (<n>)".
  asio::awaitable<void> send(Envelope envelope) const;

  // Opens the listen stream; its pairs arrive on `consumer`. The first is the marker (empty sender,
  // Envelope::ready()). Never reconnects.
  ListenStream listen(Executor consumer) const;

  // Hashes the file in 1 MiB chunks, then uploads it from disk; answers the "itms-services://" link.
  asio::awaitable<std::string> uploadBuild(std::filesystem::path file, std::string bundle, std::string version,
                                           std::string title) const;

  // The pieces, for whoever checks them from outside.
  static std::string signedText(std::string_view method, std::string_view path, std::string_view millis,
                                std::string_view bodyHash);
  static std::string buildPath(std::string_view bundle, std::string_view version, std::string_view title);
  // One line of the listen stream as a pair, or nothing when it is not a well-formed message.
  static std::optional<ListenStream::Pair> parseLine(std::string_view line);

 private:
  outbound::Request signedRequest(std::string_view method, std::string url, std::string_view signedPath,
                                  std::string_view bodyHash) const;
  std::string base_;  // without slashes at its end
  std::shared_ptr<const DeviceIdentity> identity_;
  Executor blocking_;
  Options options_;
};

}  // namespace tarnwick::connect
