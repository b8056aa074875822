#pragma once
// The body the presence route reads.
#include "base/JsonFields.hpp"
#include "core/Models.hpp"

namespace tarnwick::presenceBodies {

struct Change {
  PresenceMode mode = PresenceMode::automatic;
  static constexpr auto jsonFields = json::fields(json::field("mode", &Change::mode));
};

}  // namespace tarnwick::presenceBodies
