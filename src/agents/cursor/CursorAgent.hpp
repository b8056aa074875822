#pragma once
#include "agents/AgentKind.hpp"

namespace tarnwick {

class CursorAgent final : public AgentKind {
 public:
  Agent agent() const override { return Agent::cursor; }
  // The agent installs itself as "agent"; older installs named it "cursor-agent".
  SendRoad sendRoad() const override { return SendRoad::cursorRun; }
  std::vector<std::string_view> programNames() const override { return {"agent", "cursor-agent"}; }
  std::optional<std::string> resumeCommand(std::string_view id) const override {
    return "agent --resume " + std::string(id);
  }
};

}  // namespace tarnwick
