#pragma once
// The answer of the usage route.
#include <vector>

#include "accounts/AgentUsage.hpp"
#include "base/JsonFields.hpp"

namespace tarnwick::usageBodies {

struct Usage {
  std::vector<AgentUsage> agents;
  static constexpr auto jsonFields = json::fields(json::field("agents", &Usage::agents));
};

}  // namespace tarnwick::usageBodies
