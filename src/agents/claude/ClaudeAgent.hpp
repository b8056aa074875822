#pragma once
#include "agents/AgentKind.hpp"

namespace tarnwick {

class ClaudeAgent final : public AgentKind {
 public:
  static constexpr std::string_view kPrograms[] = {"claude"};
  Agent agent() const override { return Agent::claude; }
  std::span<const std::string_view> programNames() const override { return kPrograms; }
  std::optional<std::string> resumeCommand(std::string_view id) const override {
    return "claude --resume " + std::string(id);
  }
  std::optional<std::string_view> accountVariable() const override { return "CLAUDE_CONFIG_DIR"; }
  SendRoad sendRoad() const override { return SendRoad::headlessRun; }
  bool forksByCopy() const override { return true; }
  bool hasBackgroundAgents() const override { return true; }
  const AccountRules* accountRules() const override;
  SignIn signIn(int32_t status, std::string_view output) const override;
  // Each account has its own .claude.json, begun from the developer's MCP servers and theme.
  void prepareAccountFolder(const Path& home, const Path& folder) const override;
  // Claude Code asks again whether to trust a folder for every configuration folder it is given:
  // the projects trusted in the default installation or another account are trusted here too.
  void refreshAccountFolder(const Path& home, const Path& into) const override;
};

}  // namespace tarnwick
