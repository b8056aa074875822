#include "core/RelayRegistration.hpp"

#include "base/Base64.hpp"
#include "base/Uuid.hpp"

namespace tarnwick {

namespace {

bool lowerHex(std::string_view s) {
  for (unsigned char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

void RelayRegistration::validate(Date now, std::string_view origin) const {
  if (!isValid(now, origin)) throw RelayEnvelopeFailure::invalid();
}

bool RelayRegistration::isValid(Date now, std::string_view origin) const {
  if (url != origin) return false;
  if (!uuid::isValid(deviceID)) return false;
  if (!uuid::isValid(encryptionKeyID)) return false;
  if (sendToken.size() != 64 || !lowerHex(sendToken)) return false;
  auto key = base64::decode(encryptionKey);
  if (!key || key->size() != 32) return false;
  // Whole seconds truncated toward zero (not floored) for instants before 1970.
  int64_t n = now.micros() / 1000000;
  if (!(n < expiresAt)) return false;
  // n + 31 days cannot overflow for any representable Date; compare without adding to expiresAt.
  return expiresAt - n <= kMaxLifetimeSeconds;
}

}  // namespace tarnwick
