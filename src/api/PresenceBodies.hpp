#pragma once
// The body the presence route reads.
#include "base/Json.hpp"
#include "core/Models.hpp"

namespace tarnwick::presenceBodies {

struct Change {
  PresenceMode mode = PresenceMode::automatic;
  static Change fromJson(const json::Reader& r) { return {r.req<PresenceMode>("mode")}; }
  void toJson(json::Writer& w) const { w.set("mode", mode); }
};

}  // namespace tarnwick::presenceBodies
