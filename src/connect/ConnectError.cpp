#include "connect/ConnectError.hpp"

#include <array>
#include <string_view>

namespace tarnwick::connect {

namespace {

constexpr std::array<std::string_view, 11> kCaseNames = {"keychain",        "peerFailed", "badSignature", "unknownPeer",
                                                         "replayed",        "stale",      "malformed",    "revoked",
                                                         "pairingRejected", "timeout",    "closed"};

}  // namespace

ConnectError ConnectError::keychain(int32_t status) {
  ConnectError e(Case::keychain);
  e.status_ = status;
  e.what_ = e.text();
  return e;
}

ConnectError ConnectError::peerFailed(std::string message) {
  ConnectError e(Case::peerFailed);
  e.message_ = std::move(message);
  e.what_ = e.text();
  return e;
}

std::string ConnectError::text() const {
  std::string out(kCaseNames[static_cast<size_t>(case_)]);
  if (case_ == Case::keychain) out += "(" + std::to_string(status_) + ")";
  if (case_ == Case::peerFailed) out += "(\"" + message_ + "\")";
  return out;
}

const char* ConnectError::what() const noexcept { return what_.c_str(); }

}  // namespace tarnwick::connect
