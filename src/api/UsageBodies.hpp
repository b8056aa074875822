#pragma once
// The answer of the usage route.
#include <vector>

#include "accounts/AgentUsage.hpp"
#include "base/Json.hpp"

namespace tarnwick::usageBodies {

struct Usage {
  std::vector<AgentUsage> agents;
  static Usage fromJson(const json::Reader& r) { return {r.req<std::vector<AgentUsage>>("agents")}; }
  void toJson(json::Writer& w) const { w.set("agents", agents); }
};

}  // namespace tarnwick::usageBodies
