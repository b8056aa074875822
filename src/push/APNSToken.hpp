#pragma once
// The road straight to Apple's push service: where the developer's key file lies, and the ES256
// bearer token made from it (cached for up to 3,000 seconds, so at most one signature per 50 minutes).
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/Date.hpp"
#include "core/Config.hpp"

namespace tarnwick {

namespace apns {

// The key file's location: "~" is the home folder, "~/x" lies under it, "~name/x" under that user's
// (files::expandTilde), any other relative path is resolved against it; the result is standardised. An absolute path
// stays as written.
std::filesystem::path keyURL(const APNSConfig& config, const std::filesystem::path& home);
// Something that is not a folder exists at keyURL.
bool hasKey(const APNSConfig& config, const std::filesystem::path& home);
// "Phone notifications: on" or "Phone notifications: off (no Apple key)".
std::string status(const APNSConfig& config, const std::filesystem::path& home);

// An ES256 JSON web token over `header.claims` signed with the P-256 private key in `pem` (PKCS#8
// "PRIVATE KEY" or SEC1 "EC PRIVATE KEY"). Throws std::runtime_error when the key is unusable.
std::string signES256(std::string_view pem, std::string_view keyId, std::string_view teamId, Date now);

// An ECDSA P-256 signature in DER turned into the 64 bytes of r and s, each left-padded to 32 bytes.
// Throws std::runtime_error when it is no such signature.
std::string rawSignature(std::string_view der);

}  // namespace apns

// Makes and caches the bearer token. Making a token never suspends, so a mutex serialises callers: two
// sends never make two tokens at once and all share the cached one.
class APNSTokenProvider {
 public:
  static constexpr double kLifetime = 3000;  // seconds a token is reused

  APNSTokenProvider(APNSConfig config, std::filesystem::path home);
  // The cached token while it is younger than kLifetime (and not from the future), else a new one
  // made from the key file. Throws std::runtime_error when the key cannot be read or used; nothing is
  // cached then.
  std::string token(Date now);

 private:
  struct Cached {
    std::string token;
    Date issuedAt;
  };
  APNSConfig config_;
  std::filesystem::path home_;
  std::mutex mu_;
  std::optional<Cached> cached_;
};

}  // namespace tarnwick
