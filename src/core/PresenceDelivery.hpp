#pragma once
// Where a new inbox item belongs: on the phone ("phone") or with the developer at the Mac ("mac").
#include <optional>
#include <string>
#include <string_view>

#include "core/Models.hpp"

namespace tarnwick {

struct PresenceDelivery {
  static constexpr double kMacIdleThreshold = 120;   // seconds of no input after which the Mac counts as left
  static constexpr double kPhoneFallbackDelay = 30;  // seconds before an ask kept on the Mac reaches the phone anyway
  static constexpr std::string_view kPhone = "phone";
  static constexpr std::string_view kMac = "mac";

  // `phoneOrigin`: the request came from a paired phone or asked for "phone" itself. `idleSeconds`:
  // seconds since the Mac's last keyboard or mouse input, or nothing when unknown.
  static std::string choose(PresenceMode mode, bool phoneOrigin, std::optional<double> idleSeconds);
};

}  // namespace tarnwick
