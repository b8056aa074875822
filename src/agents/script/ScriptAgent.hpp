#pragma once
#include "agents/AgentKind.hpp"

namespace tarnwick {

class ScriptAgent final : public AgentKind {
 public:
  Agent agent() const override { return Agent::script; }
  // The developer's own agents: their definitions name their programs, and their chats are resumed by
  // sending to them, not by a command.
  SendRoad sendRoad() const override { return SendRoad::definition; }
  ChatStore chatStore() const override { return ChatStore::definitions; }
};

}  // namespace tarnwick
