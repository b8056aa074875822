#include "agents/antigravity/AntigravityAgent.hpp"

namespace tarnwick {

namespace {

void appendPrint(std::vector<std::string>& args, std::string_view message) {
  for (std::string a :
       {std::string("-p"), AgentKind::messageArgument(message), std::string("--output-format"), std::string("text")})
    args.push_back(std::move(a));
}

}  // namespace

std::span<const AgentCommand> AntigravityAgent::slashCommands() const {
  static const std::vector<AgentCommand> commands{
      {"/models", "Models", "The models Antigravity can use", AgentCommand::Kind::report, {}},
  };
  return commands;
}

std::vector<std::string> AntigravityAgent::modeFlags(Mode mode) const {
  return {"--mode", mode == Mode::plan ? "plan" : mode == Mode::edit ? "accept-edits" : "auto"};
}

std::vector<std::string> AntigravityAgent::startArguments(const std::string& cwd, const std::vector<std::string>& flags,
                                                          std::string_view message) {
  std::vector<std::string> args{"--add-dir", cwd};
  args.insert(args.end(), flags.begin(), flags.end());
  appendPrint(args, message);
  return args;
}

std::vector<std::string> AntigravityAgent::runArguments(const std::string& id, const std::vector<std::string>& flags,
                                                        const std::optional<std::string>& model,
                                                        std::string_view message) {
  std::vector<std::string> args{"--conversation", id};
  args.insert(args.end(), flags.begin(), flags.end());
  if (model) {
    args.push_back("--model");
    args.push_back(*model);
  }
  appendPrint(args, message);
  return args;
}

}  // namespace tarnwick
