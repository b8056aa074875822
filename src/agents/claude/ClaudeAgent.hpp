#pragma once
#include "agents/AgentKind.hpp"

namespace tarnwick {

class ClaudeAgent final : public AgentKind {
 public:
  Agent agent() const override { return Agent::claude; }
  std::vector<std::string_view> programNames() const override { return {"claude"}; }
  std::optional<std::string> resumeCommand(std::string_view id) const override {
    return "claude --resume " + std::string(id);
  }
  std::optional<std::string_view> accountVariable() const override { return "CLAUDE_CONFIG_DIR"; }
};

}  // namespace tarnwick
