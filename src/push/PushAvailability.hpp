#pragma once
// Whether the phones can be reached, and how: through the relay, straight to Apple with the
// developer's own key, or not at all.
#include <cstdint>
#include <string>

#include "base/JsonFields.hpp"

namespace tarnwick {

struct PushAvailability {
  std::string mode;  // "relay", "direct" or "off"
  int64_t devices = 0;

  // The status command's line.
  std::string line() const;

  static constexpr auto jsonFields =
      json::fields(json::field("mode", &PushAvailability::mode), json::field("devices", &PushAvailability::devices));
  friend bool operator==(const PushAvailability&, const PushAvailability&) = default;
};

}  // namespace tarnwick
