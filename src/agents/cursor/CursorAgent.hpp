#pragma once
#include "agents/AgentKind.hpp"

namespace tarnwick {

class CursorAgent final : public AgentKind {
 public:
  // The agent installs itself as "agent"; older installs named it "cursor-agent".
  static constexpr std::string_view kPrograms[] = {"agent", "cursor-agent"};
  static constexpr std::string_view kProcesses[] = {"cursor-agent"};
  Agent agent() const override { return Agent::cursor; }
  SendRoad sendRoad() const override { return SendRoad::cursorRun; }
  std::span<const std::string_view> programNames() const override { return kPrograms; }
  std::span<const std::string_view> processNames() const override { return kProcesses; }
  ChatStore chatStore() const override { return ChatStore::cursorStore; }
  std::optional<std::string> resumeCommand(std::string_view id) const override {
    return "agent --resume " + std::string(id);
  }
  std::span<const AgentCommand> slashCommands() const override;

  // The arguments of a run on chat `id`, in the order the agent takes them.
  static std::vector<std::string> runArguments(const std::string& id, const std::string& cwd,
                                               const std::optional<std::string>& model, std::string_view message,
                                               const std::vector<std::string>& flags);

 protected:
  std::vector<std::string> modeFlags(Mode mode) const override;
};

}  // namespace tarnwick
