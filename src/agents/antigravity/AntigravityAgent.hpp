#pragma once
#include "agents/AgentKind.hpp"

namespace tarnwick {

class AntigravityAgent final : public AgentKind {
 public:
  static constexpr std::string_view kPrograms[] = {"agy"};
  static constexpr std::string_view kProcesses[] = {"gemini", "agy"};
  Agent agent() const override { return Agent::gemini; }
  SendRoad sendRoad() const override { return SendRoad::antigravityRun; }
  std::span<const std::string_view> programNames() const override { return kPrograms; }
  std::span<const std::string_view> processNames() const override { return kProcesses; }
  std::optional<std::string> resumeCommand(std::string_view id) const override {
    return "agy --conversation " + std::string(id);
  }
  std::span<const AgentCommand> slashCommands() const override;

  // The arguments of a run that starts a new conversation in `cwd`, and of one on conversation `id`:
  // the message last, the reply as plain text.
  static std::vector<std::string> startArguments(const std::string& cwd, const std::vector<std::string>& flags,
                                                 std::string_view message);
  static std::vector<std::string> runArguments(const std::string& id, const std::vector<std::string>& flags,
                                               const std::optional<std::string>& model, std::string_view message);

 protected:
  std::vector<std::string> modeFlags(Mode mode) const override;
  bool takesEffort() const override { return true; }
  std::vector<std::string> effortFlags(const std::string& effort) const override { return {"--effort", effort}; }
};

}  // namespace tarnwick
