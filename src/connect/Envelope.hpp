#pragma once
// One signed step of the tunnel handshake (offer, answer or goodbye), relayed between devices by the
// signaling service. The signature covers a fixed ten-line text built from the field values (never
// from the JSON received), so key order, white space and slash escaping carry no meaning.
#include <optional>
#include <string>
#include <string_view>

#include "base/Date.hpp"

namespace tarnwick::connect {

class DeviceIdentity;

struct Envelope {
  enum class Kind { offer, answer, bye };

  Kind kind = Kind::bye;
  std::string from;
  std::string to;
  std::string session;
  std::string nonce;  // never repeated by its sender: a fresh UUID each time
  double time = 0;    // the sender's clock, seconds since 1970
  std::optional<std::string> sdp;
  std::optional<std::string> publicKey;  // X9.63
  std::optional<std::string> proof;
  std::string signature;  // DER; empty until signed

  static Envelope make(Kind kind, std::string from, std::string to, std::string session, std::optional<std::string> sdp,
                       std::optional<std::string> publicKey, std::optional<std::string> proof, Date time,
                       std::string nonce);

  static std::string_view name(Kind kind);
  static std::optional<Kind> kindNamed(std::string_view text);

  // "mirrow-connect-v1", kind, from, to, session, nonce, time with three decimals, sdp, publicKey and
  // proof in Base64 (empty lines when absent), joined by LF with none at the end.
  std::string signedBytes() const;
  // Both stop the process when `identity` is not `from` (every caller signs as itself); a signing
  // failure is thrown and leaves the envelope unsigned.
  void sign(const DeviceIdentity& identity);
  Envelope signedBy(const DeviceIdentity& identity) const;

  std::string toJson() const;
  // Throws DecodeError on anything but an envelope: a missing or mistyped field, an unknown kind
  // (letter case counts) or Base64 that is not strict.
  static Envelope fromJson(std::string_view json);

  // The listen stream's "open" marker, made once per process: bye, empty from and to, session "ready".
  static const Envelope& ready();
  bool isReady() const { return from.empty() && session == "ready"; }

  bool operator==(const Envelope&) const = default;
};

// Fixed-point with exactly three decimals, rounded as printf's "%.3f" rounds, whatever the locale.
std::string formatTime(double seconds);

}  // namespace tarnwick::connect
