#include "connect/AccountError.hpp"

#include <array>
#include <utility>

namespace tarnwick::connect {

namespace {

constexpr std::array<std::pair<std::string_view, AccountError::Case>, 9> kCodes = {{
    {"wrong_code", AccountError::Case::wrongCode},
    {"code_expired", AccountError::Case::codeExpired},
    {"not_signed_in", AccountError::Case::notSignedIn},
    {"stale", AccountError::Case::notSignedIn},
    {"unsigned", AccountError::Case::notSignedIn},
    {"bad_signature", AccountError::Case::notSignedIn},
    {"replayed", AccountError::Case::notSignedIn},
    {"too_many", AccountError::Case::tooMany},
    {"apple_rejected", AccountError::Case::appleRejected},
}};

std::string_view caseName(AccountError::Case c) {
  switch (c) {
    case AccountError::Case::unavailable:
      return "unavailable";
    case AccountError::Case::wrongCode:
      return "wrongCode";
    case AccountError::Case::codeExpired:
      return "codeExpired";
    case AccountError::Case::notSignedIn:
      return "notSignedIn";
    case AccountError::Case::tooMany:
      return "tooMany";
    case AccountError::Case::appleRejected:
      return "appleRejected";
    case AccountError::Case::tooManyDevices:
      return "tooManyDevices";
  }
  return "unavailable";
}

}  // namespace

AccountError::AccountError(Case c, std::string message) : case_(c), message_(std::move(message)) {
  what_ = std::string(caseName(c));
  if (c == Case::unavailable) what_ += "(\"" + message_ + "\")";
}

std::string_view AccountError::wireCode() const {
  switch (case_) {
    case Case::wrongCode:
      return "wrong_code";
    case Case::codeExpired:
      return "code_expired";
    case Case::notSignedIn:
      return "not_signed_in";
    case Case::tooMany:
      return "too_many";
    case Case::appleRejected:
      return "apple_rejected";
    case Case::tooManyDevices:
      return "too_many_devices";
    case Case::unavailable:
      break;
  }
  return "unavailable";
}

AccountError AccountError::from(std::string_view code, int status) {
  for (const auto& [known, c] : kCodes)
    if (code == known) return AccountError(c);
  // Named by the account endpoints' wire codes as well: a device beyond the account's allowance.
  if (code == "too_many_devices") return AccountError(Case::tooManyDevices);
  return AccountError(Case::unavailable, std::to_string(status) + " " + std::string(code));
}

}  // namespace tarnwick::connect
