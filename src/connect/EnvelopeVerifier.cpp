#include "connect/EnvelopeVerifier.hpp"

#include <cmath>

#include "connect/ConnectError.hpp"
#include "connect/DeviceIdentity.hpp"

namespace tarnwick::connect {

void EnvelopeVerifier::verify(const Envelope& envelope, std::string_view senderKey, double now) {
  if (envelope.to != me_) throw ConnectError(ConnectError::Case::unknownPeer);
  if (DeviceIdentity::id(senderKey) != envelope.from) throw ConnectError(ConnectError::Case::unknownPeer);
  if (!DeviceIdentity::verify(envelope.signature, envelope.signedBytes(), senderKey))
    throw ConnectError(ConnectError::Case::badSignature);
  // Written so that a time that is not a number (or not finite) fails too.
  if (!(std::fabs(now - envelope.time) <= window_)) throw ConnectError(ConnectError::Case::stale);

  std::string key = envelope.from + "|" + envelope.nonce;
  std::lock_guard guard(lock_);
  std::erase_if(seen_, [&](const auto& entry) { return !(now - entry.second < 2 * window_); });
  if (!seen_.emplace(std::move(key), now).second) throw ConnectError(ConnectError::Case::replayed);
}

size_t EnvelopeVerifier::remembered() const {
  std::lock_guard guard(lock_);
  return seen_.size();
}

}  // namespace tarnwick::connect
