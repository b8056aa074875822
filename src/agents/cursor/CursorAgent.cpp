#include "agents/cursor/CursorAgent.hpp"

namespace tarnwick {

std::span<const AgentCommand> CursorAgent::slashCommands() const {
  using Kind = AgentCommand::Kind;
  static const std::vector<AgentCommand> commands{
      {"/status", "Account", "Which Cursor account is signed in", Kind::report, {}},
      {"/models", "Models", "The models this Cursor account can use", Kind::report, {}},
  };
  return commands;
}

std::vector<std::string> CursorAgent::modeFlags(Mode mode) const {
  if (mode == Mode::plan) return {"--mode", "plan"};
  if (mode == Mode::automatic) return {"--force"};
  return {};
}

std::vector<std::string> CursorAgent::runArguments(const std::string& id, const std::string& cwd,
                                                   const std::optional<std::string>& model, std::string_view message,
                                                   const std::vector<std::string>& flags) {
  std::vector<std::string> args{"--print", "--output-format", "text", "--resume", id, "--workspace", cwd, "--trust"};
  if (model) {
    args.push_back("--model");
    args.push_back(*model);
  }
  args.insert(args.end(), flags.begin(), flags.end());
  args.push_back(messageArgument(message));
  return args;
}

}  // namespace tarnwick
