#pragma once
#include "agents/AgentKind.hpp"

namespace tarnwick {

class AntigravityAgent final : public AgentKind {
 public:
  static constexpr std::string_view kPrograms[] = {"agy"};
  Agent agent() const override { return Agent::gemini; }
  SendRoad sendRoad() const override { return SendRoad::antigravityRun; }
  std::span<const std::string_view> programNames() const override { return kPrograms; }
  std::optional<std::string> resumeCommand(std::string_view id) const override {
    return "agy --conversation " + std::string(id);
  }
};

}  // namespace tarnwick
