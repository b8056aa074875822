#pragma once
#include "agents/AgentKind.hpp"

namespace tarnwick {

class AntigravityAgent final : public AgentKind {
 public:
  Agent agent() const override { return Agent::gemini; }
  SendRoad sendRoad() const override { return SendRoad::antigravityRun; }
  std::vector<std::string_view> programNames() const override { return {"agy"}; }
  std::optional<std::string> resumeCommand(std::string_view id) const override {
    return "agy --conversation " + std::string(id);
  }
};

}  // namespace tarnwick
