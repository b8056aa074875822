#include "core/PresenceDelivery.hpp"

#include <cmath>

namespace tarnwick {

std::string PresenceDelivery::choose(PresenceMode mode, bool phoneOrigin, std::optional<double> idleSeconds) {
  if (phoneOrigin) return std::string(kPhone);
  switch (mode) {
    case PresenceMode::away:
      return std::string(kPhone);
    case PresenceMode::desk:
      return std::string(kMac);
    case PresenceMode::automatic:
      break;
  }
  // Someone touched the Mac recently: keep it there. No reading, or a strange one, counts as away.
  if (idleSeconds && std::isfinite(*idleSeconds) && *idleSeconds >= 0 && *idleSeconds < kMacIdleThreshold)
    return std::string(kMac);
  return std::string(kPhone);
}

}  // namespace tarnwick
