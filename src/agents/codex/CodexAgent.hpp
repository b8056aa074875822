#pragma once
#include "agents/AgentKind.hpp"

namespace tarnwick {

class CodexAgent final : public AgentKind {
 public:
  static constexpr std::string_view kPrograms[] = {"codex"};
  static constexpr std::string_view kPackage[] = {"@openai", "codex"};
  Agent agent() const override { return Agent::codex; }
  std::span<const std::string_view> programNames() const override { return kPrograms; }
  std::span<const std::string_view> processNames() const override { return kPrograms; }
  std::span<const std::string_view> nodePackage() const override { return kPackage; }
  std::optional<std::string> resumeCommand(std::string_view id) const override {
    return "codex resume " + std::string(id);
  }
  std::optional<std::string_view> accountVariable() const override { return "CODEX_HOME"; }
  DesktopApp desktopApp() const override { return DesktopApp::chatGPT; }
  SendRoad sendRoad() const override { return SendRoad::headlessRun; }
  bool forksThroughRun() const override { return true; }
  HeadlessStart headlessStart(const HeadlessRequest& request, std::string_view message,
                              std::span<const HeadlessImage> images, const Path& home,
                              const std::map<std::string, std::string>& environment) const override;
  std::string_view notInstalled() const override;
  std::span<const AgentCommand> slashCommands() const override;
  ReportRoad reportRoad() const override { return ReportRoad::usageMeters; }
  const AccountRules* accountRules() const override;
  SignIn signIn(int32_t status, std::string_view output) const override;

  // The arguments of a headless run, before the environment's part: `exec`, on a new thread or the
  // one resumed or forked, the images as files and the message last.
  static std::vector<std::string> runArguments(const HeadlessRequest& request, const std::vector<Path>& images,
                                               const std::string& message);
  // Whether config.toml (<codexHome or home/.codex>) sets a sandbox itself.
  static bool configChoosesSandbox(const std::optional<Path>& codexHome, const Path& home);

 protected:
  std::vector<std::string> modeFlags(Mode mode) const override;
  bool takesEffort() const override { return true; }
  std::vector<std::string> effortFlags(const std::string& effort) const override;
};

}  // namespace tarnwick
