#include "push/PushAvailability.hpp"

namespace tarnwick {

std::string PushAvailability::line() const {
  if (mode == "relay") return "Phone notifications: relay configured (" + std::to_string(devices) + " phones)";
  if (mode == "direct") return "Phone notifications: Apple key configured (" + std::to_string(devices) + " phones)";
  return "Phone notifications: off (no Apple key or enrolled phone)";
}

}  // namespace tarnwick
