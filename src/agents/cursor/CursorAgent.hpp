#pragma once
#include "agents/AgentKind.hpp"

namespace tarnwick {

class CursorAgent final : public AgentKind {
 public:
  // The agent installs itself as "agent"; older installs named it "cursor-agent".
  static constexpr std::string_view kPrograms[] = {"agent", "cursor-agent"};
  Agent agent() const override { return Agent::cursor; }
  SendRoad sendRoad() const override { return SendRoad::cursorRun; }
  std::span<const std::string_view> programNames() const override { return kPrograms; }
  std::optional<std::string> resumeCommand(std::string_view id) const override {
    return "agent --resume " + std::string(id);
  }
};

}  // namespace tarnwick
