#pragma once
// What the computer's end of the tunnel reports to its owner: every outcome of an envelope, a pairing,
// an answer, a connection and its end, as a plain value, never as a thrown error.
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::connect {

struct EndpointEvent {
  enum class Kind { connected, rejected, closed, paired, failed };
  Kind kind = Kind::failed;
  std::string phone;   // the phone's device id
  std::string detail;  // empty when there is none
  // Whether the peer that reported it is the phone's current one (events that no peer reports: true).
  bool current = true;

  static std::string_view text(Kind kind);
  // Exactly the five names, letter case counting.
  static std::optional<Kind> kindNamed(std::string_view text);
  bool operator==(const EndpointEvent&) const = default;
};

}  // namespace tarnwick::connect
