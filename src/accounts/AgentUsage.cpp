#include "accounts/AgentUsage.hpp"

namespace tarnwick {

AgentUsage::Window AgentUsage::Window::fromJson(const json::Reader& r) {
  return {r.req<std::string>("label"), r.opt<double>("usedPercent"), r.opt<std::string>("resetsAt"),
          r.req<bool>("limited")};
}

void AgentUsage::Window::toJson(json::Writer& w) const {
  w.set("label", label).set("usedPercent", usedPercent).set("resetsAt", resetsAt).set("limited", limited);
}

AgentUsage AgentUsage::fromJson(const json::Reader& r) {
  return {r.req<std::string>("agent"), r.req<std::string>("name"), r.req<std::vector<Window>>("windows"),
          r.opt<std::string>("updatedAt"), r.opt<std::string>("note")};
}

void AgentUsage::toJson(json::Writer& w) const {
  w.set("agent", agent).set("name", name).set("windows", windows).set("updatedAt", updatedAt).set("note", note);
}

}  // namespace tarnwick
