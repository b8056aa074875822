#pragma once
// Whether the phones can be reached, and how: through the relay, straight to Apple with the
// developer's own key, or not at all.
#include <cstdint>
#include <string>

#include "base/Json.hpp"

namespace tarnwick {

struct PushAvailability {
  std::string mode;  // "relay", "direct" or "off"
  int64_t devices = 0;

  // The status command's line.
  std::string line() const;

  static PushAvailability fromJson(const json::Reader& r);
  void toJson(json::Writer& w) const;
  friend bool operator==(const PushAvailability&, const PushAvailability&) = default;
};

}  // namespace tarnwick
