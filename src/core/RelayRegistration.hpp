#pragma once
// A phone's registration at the maker's push relay, and the rules that make it acceptable. The
// sealing of payloads for it lives with the push service; the rules live here because the store
// checks a registration before it keeps a device.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/Date.hpp"
#include "base/JsonFields.hpp"

namespace tarnwick {

// The failures of the relay envelope: a registration or input that breaks a rule, or a payload that
// is too large to seal. They carry no text of their own.
struct RelayEnvelopeFailure : std::runtime_error {
  enum class Kind { invalid, tooLarge };
  explicit RelayEnvelopeFailure(Kind k)
      : std::runtime_error(k == Kind::invalid ? "relay envelope: invalid" : "relay envelope: too large"), kind(k) {}
  static RelayEnvelopeFailure invalid() { return RelayEnvelopeFailure(Kind::invalid); }
  static RelayEnvelopeFailure tooLarge() { return RelayEnvelopeFailure(Kind::tooLarge); }
  Kind kind;
};

struct RelayRegistration {
  // The https origin of the maker's push relay (scheme and host, no path). A registration is accepted
  // only when its url is exactly the origin in force; tests and the push service may pass another.
  static constexpr std::string_view kOrigin = "https://relay.tarnwick.app";
  // The longest life a registration may claim: 31 days.
  static constexpr int64_t kMaxLifetimeSeconds = 2'678'400;

  std::string url;
  std::string deviceID;
  std::string sendToken;
  int64_t expiresAt = 0;  // seconds since 1970
  std::string encryptionKeyID;
  std::string encryptionKey;  // standard base64 of 32 bytes

  // Throws RelayEnvelopeFailure::invalid unless the registration is acceptable at `now`.
  void validate(Date now, std::string_view origin = kOrigin) const;
  bool isValid(Date now, std::string_view origin = kOrigin) const;

  static constexpr auto jsonFields = json::fields(
      json::field("url", &RelayRegistration::url), json::field("deviceID", &RelayRegistration::deviceID),
      json::field("sendToken", &RelayRegistration::sendToken), json::field("expiresAt", &RelayRegistration::expiresAt),
      json::field("encryptionKeyID", &RelayRegistration::encryptionKeyID),
      json::field("encryptionKey", &RelayRegistration::encryptionKey));
  friend bool operator==(const RelayRegistration&, const RelayRegistration&) = default;
};

}  // namespace tarnwick
