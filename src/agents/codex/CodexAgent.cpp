#include "agents/codex/CodexAgent.hpp"

#include <algorithm>
#include <exception>

#include "base/Files.hpp"
#include "base/Text.hpp"

namespace tarnwick {

std::vector<std::string> CodexAgent::modeFlags(Mode mode) const {
  if (mode == Mode::plan) return {"-c", "sandbox_mode=\"read-only\""};
  std::vector<std::string> out = {"-c", "sandbox_mode=\"workspace-write\""};
  if (mode == Mode::automatic) out.insert(out.end(), {"-c", "sandbox_workspace_write.network_access=true"});
  return out;
}

std::vector<std::string> CodexAgent::effortFlags(const std::string& effort) const {
  return {"-c", "model_reasoning_effort=\"" + effort + "\""};
}

std::vector<std::string> CodexAgent::runArguments(const HeadlessRequest& request, const std::vector<Path>& images,
                                                  const std::string& message) {
  std::vector<std::string> args = {"exec"};
  if (request.resume) args.insert(args.end(), {request.forkCodex ? "fork" : "resume", *request.resume});
  args.insert(args.end(), {"--json", "--skip-git-repo-check"});
  if (request.model) args.insert(args.end(), {"-m", *request.model});
  args.insert(args.end(), request.flags.begin(), request.flags.end());
  for (const auto& image : images) args.insert(args.end(), {"--image", image.string()});
  args.insert(args.end(), {"--", message});
  return args;
}

bool CodexAgent::configChoosesSandbox(const std::optional<Path>& codexHome, const Path& home) {
  try {
    auto text = files::read(codexHome ? *codexHome / "config.toml" : home / ".codex" / "config.toml");
    if (!text || !text::isValidUtf8(*text)) return false;
    std::string_view rest = *text;
    while (!rest.empty()) {
      size_t end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
      if (line.starts_with("sandbox_mode")) return true;
    }
    return false;
  } catch (const std::exception&) {
    return false;
  }
}

AgentKind::HeadlessStart CodexAgent::headlessStart(const HeadlessRequest& request, std::string_view message,
                                                   std::span<const HeadlessImage> images, const Path& home,
                                                   const std::map<std::string, std::string>& environment) const {
  std::vector<Path> files;
  for (const auto& image : images) files.push_back(image.file);
  HeadlessStart out;
  std::vector<std::string>& args = out.arguments;
  args = runArguments(request, files, std::string(message));
  // Only the options count: a message that mentions sandbox_mode= must not switch the default off.
  auto dashes = std::find(args.begin(), args.end(), "--");
  bool chosen = std::any_of(args.begin(), dashes, [](const std::string& a) { return a.starts_with("sandbox_mode="); });
  std::optional<Path> codexHome;
  if (auto it = environment.find(std::string(*accountVariable())); it != environment.end()) codexHome = it->second;
  if (!chosen && !configChoosesSandbox(codexHome, home))
    args.insert(dashes, {"-c", "sandbox_mode=\"workspace-write\""});
  return out;
}

std::span<const AgentCommand> CodexAgent::slashCommands() const {
  using Kind = AgentCommand::Kind;
  static const std::vector<AgentCommand> commands{
      {"/status", "Status", "Plan usage and when it resets", Kind::report, {}},
      {"/compact", "Compact", std::string(kCompactDetail), Kind::chat, {}},
  };
  return commands;
}

std::string_view CodexAgent::notInstalled() const {
  return "Codex isn't installed on this Mac, so Tarnwick can show this chat but not reply. On the Mac, open Terminal, "
         "run: npm install -g @openai/codex, then run codex once to sign in. Then send again.";
}

const AgentKind::AccountRules* CodexAgent::accountRules() const {
  static const AccountRules rules{
      .accountName = "Codex account",
      .shortName = "Codex",
      .defaultFolder = ".codex",
      // Made first, so every account's chats land in the one sessions folder even before Codex wrote any.
      .createdItems = {"sessions"},
      .sharedItems = {"sessions", "archived_sessions", "config.toml", "AGENTS.md", "prompts", "rules", "skills"},
      .logout = {"logout"},
      .check = {"login", "status"},
      .login = "login",
      .status = "login status",
      .statusLineLimits = false,
  };
  return &rules;
}

AgentKind::SignIn CodexAgent::signIn(int32_t status, std::string_view output) const {
  SignIn out;
  std::string said = text::lower(text::sanitizeUtf8(output));
  out.signedIn =
      status == 0 && said.find("logged in") != std::string::npos && said.find("not logged in") == std::string::npos;
  if (said.find("chatgpt") != std::string::npos) {
    out.plan = "ChatGPT";
  } else if (said.find("api key") != std::string::npos) {
    out.plan = "API key";
  }
  return out;
}

}  // namespace tarnwick
