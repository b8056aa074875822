#pragma once
// The one failure type of the tunnel. Its text form (what event lines and logs show) is the case name,
// with the value in parentheses for the two cases that carry one: keychain(-25308),
// peerFailed("signaling refused to listen").
#include <cstdint>
#include <exception>
#include <string>

namespace tarnwick::connect {

class ConnectError : public std::exception {
 public:
  enum class Case {
    keychain,
    peerFailed,
    badSignature,
    unknownPeer,
    replayed,
    stale,
    malformed,
    revoked,
    pairingRejected,
    timeout,
    closed
  };

  // The keychain statuses the platform's answers map to (the numbers the Apple keychain uses), so the
  // text form reads the same on every platform.
  static constexpr int32_t kDuplicateItem = -25299;
  static constexpr int32_t kInteractionNotAllowed = -25308;

  explicit ConnectError(Case c) : case_(c), what_(text()) {}
  static ConnectError keychain(int32_t status);
  static ConnectError peerFailed(std::string message);

  Case kind() const { return case_; }
  int32_t status() const { return status_; }
  const std::string& message() const { return message_; }
  std::string text() const;
  const char* what() const noexcept override;

  bool operator==(const ConnectError& other) const {
    return case_ == other.case_ && status_ == other.status_ && message_ == other.message_;
  }

 private:
  Case case_;
  int32_t status_ = 0;
  std::string message_;
  std::string what_;  // text(), made once so what() never allocates
};

}  // namespace tarnwick::connect
