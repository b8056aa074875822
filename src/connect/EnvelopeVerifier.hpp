#pragma once
// Every received envelope passes here before it is acted on: addressed to this device, signed by the
// key trusted for its sender, made within the window of our clock, and not accepted before. Steps
// that refuse leave no trace, so a retry with the same nonce may still pass; only what was accepted
// is remembered (for two windows). Shared by every handler: the replay check runs under its lock.
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "connect/Envelope.hpp"

namespace tarnwick::connect {

class EnvelopeVerifier {
 public:
  EnvelopeVerifier(std::string me, double window) : me_(std::move(me)), window_(window) {}

  // Throws ConnectError: unknownPeer, badSignature, stale or replayed, checked in that order.
  // `now` is seconds since 1970.
  void verify(const Envelope& envelope, std::string_view senderKey, double now);

  const std::string& me() const { return me_; }
  double window() const { return window_; }
  size_t remembered() const;

 private:
  const std::string me_;
  const double window_;
  mutable std::mutex lock_;
  std::map<std::string, double> seen_;  // "from|nonce" -> when accepted
};

}  // namespace tarnwick::connect
