#pragma once
#include "agents/AgentKind.hpp"

namespace tarnwick {

class CodexAgent final : public AgentKind {
 public:
  static constexpr std::string_view kPrograms[] = {"codex"};
  Agent agent() const override { return Agent::codex; }
  std::span<const std::string_view> programNames() const override { return kPrograms; }
  std::optional<std::string> resumeCommand(std::string_view id) const override {
    return "codex resume " + std::string(id);
  }
  std::optional<std::string_view> accountVariable() const override { return "CODEX_HOME"; }
  SendRoad sendRoad() const override { return SendRoad::headlessRun; }
  const AccountRules* accountRules() const override;
  SignIn signIn(int32_t status, std::string_view output) const override;
};

}  // namespace tarnwick
