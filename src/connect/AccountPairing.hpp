#pragma once
// How a phone signed in to the same account pairs without a code: it signs
// "mirrow-account-pair-v1\n<computer id>\n<seconds>" and sends its key, the time and the signature.
// check() gives the phone's device id when all three hold, nothing otherwise (never throws).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::connect {

class DeviceIdentity;

namespace accountPairing {

using Fields = std::map<std::string, std::string>;  // "publicKey", "time", "signature"

constexpr double kWindow = 120;

std::string text(std::string_view macId, int64_t time);
// Throws what the identity's signer throws.
Fields sign(const DeviceIdentity& identity, std::string_view macId, int64_t time);
// `now` is seconds since 1970 with its fraction.
std::optional<std::string> check(const Fields& fields, std::string_view macId, double now) noexcept;
// [+-]?[0-9]+ within a signed 64-bit value, nothing else.
std::optional<int64_t> parseTime(std::string_view text);

}  // namespace accountPairing

}  // namespace tarnwick::connect
