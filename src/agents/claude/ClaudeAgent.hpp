#pragma once
#include "agents/AgentKind.hpp"

namespace tarnwick {

class ClaudeAgent final : public AgentKind {
 public:
  static constexpr std::string_view kPrograms[] = {"claude"};
  static constexpr std::string_view kPackage[] = {"claude-code"};
  Agent agent() const override { return Agent::claude; }
  std::span<const std::string_view> programNames() const override { return kPrograms; }
  std::span<const std::string_view> processNames() const override { return kPrograms; }
  std::span<const std::string_view> nodePackage() const override { return kPackage; }
  bool continuesInCopies() const override { return true; }
  std::optional<std::string> resumeCommand(std::string_view id) const override {
    return "claude --resume " + std::string(id);
  }
  std::optional<std::string_view> accountVariable() const override { return "CLAUDE_CONFIG_DIR"; }
  DesktopApp desktopApp() const override { return DesktopApp::claude; }
  SendRoad sendRoad() const override { return SendRoad::headlessRun; }
  bool forksByCopy() const override { return true; }
  bool takesChatID() const override { return true; }
  bool hasBackgroundAgents() const override { return true; }
  HeadlessStart headlessStart(const HeadlessRequest& request, std::string_view message,
                              std::span<const HeadlessImage> images, const Path& home,
                              const std::map<std::string, std::string>& environment) const override;
  std::string_view notInstalled() const override;
  std::span<const AgentCommand> slashCommands() const override;
  ReportRoad reportRoad() const override { return ReportRoad::claudeCode; }
  const AccountRules* accountRules() const override;
  SignIn signIn(int32_t status, std::string_view output) const override;
  // Each account has its own .claude.json, begun from the developer's MCP servers and theme.
  void prepareAccountFolder(const Path& home, const Path& folder) const override;
  // Claude Code asks again whether to trust a folder for every configuration folder it is given:
  // the projects trusted in the default installation or another account are trusted here too.
  void refreshAccountFolder(const Path& home, const Path& into) const override;

  // The arguments of a headless run on `session` (the new chat's id when none is resumed), before
  // the environment's part: the message comes on standard input, as stream JSON.
  static std::vector<std::string> runArguments(const HeadlessRequest& request, const std::string& session);
  // Whether the configuration (<configDir or home>/.claude.json) lists our MCP server, whose tool
  // then answers the run's permission prompts.
  static bool configHasTarnwick(const std::optional<Path>& configDir, const Path& home);

 protected:
  std::vector<std::string> modeFlags(Mode mode) const override;
};

}  // namespace tarnwick
