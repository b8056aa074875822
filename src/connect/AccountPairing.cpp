#include "connect/AccountPairing.hpp"

#include <charconv>
#include <cmath>

#include "base/Base64.hpp"
#include "base/Numbers.hpp"
#include "connect/DeviceIdentity.hpp"

namespace tarnwick::connect::accountPairing {

namespace {

const std::string* field(const Fields& fields, const std::string& key) {
  auto it = fields.find(key);
  return it == fields.end() ? nullptr : &it->second;
}

}  // namespace

std::string text(std::string_view macId, int64_t time) {
  return "mirrow-account-pair-v1\n" + std::string(macId) + "\n" + std::to_string(time);
}

Fields sign(const DeviceIdentity& identity, std::string_view macId, int64_t time) {
  return {{"publicKey", base64::encode(identity.publicKey())},
          {"time", std::to_string(time)},
          {"signature", base64::encode(identity.sign(text(macId, time)))}};
}

std::optional<int64_t> parseTime(std::string_view s) { return numbers::parseInt64(s); }

std::optional<std::string> check(const Fields& fields, std::string_view macId, double now) noexcept {
  try {
    const std::string* keyText = field(fields, "publicKey");
    if (!keyText) return std::nullopt;
    auto key = base64::decode(*keyText);
    if (!key) return std::nullopt;
    const std::string* timeText = field(fields, "time");
    if (!timeText) return std::nullopt;
    auto time = parseTime(*timeText);
    if (!time) return std::nullopt;
    const std::string* signatureText = field(fields, "signature");
    if (!signatureText) return std::nullopt;
    auto signature = base64::decode(*signatureText);
    if (!signature) return std::nullopt;
    if (!(std::fabs(now - static_cast<double>(*time)) <= kWindow)) return std::nullopt;
    // The text is rebuilt from the number: "+5" was signed as "5".
    if (!DeviceIdentity::verify(*signature, text(macId, *time), *key)) return std::nullopt;
    return DeviceIdentity::id(*key);
  } catch (...) {  // expected: a proof that cannot be checked does not hold
    return std::nullopt;
  }
}

}  // namespace tarnwick::connect::accountPairing
