#include "agents/claude/ClaudeAgent.hpp"

#include <exception>

#include "base/Base64.hpp"
#include "base/Files.hpp"
#include "base/Json.hpp"
#include "base/JsonLenient.hpp"
#include "base/Uuid.hpp"

namespace tarnwick {

std::vector<std::string> ClaudeAgent::modeFlags(Mode mode) const {
  return {"--permission-mode", mode == Mode::plan ? "plan" : mode == Mode::edit ? "acceptEdits" : "auto"};
}

std::vector<std::string> ClaudeAgent::runArguments(const HeadlessRequest& request, const std::string& session) {
  std::vector<std::string> args;
  if (request.resume) {
    args = {"--resume", *request.resume};
    if (request.copy) args.insert(args.end(), {"--fork-session", "--session-id", *request.copy});
  } else {
    args = {"--session-id", session};
  }
  if (request.model) args.insert(args.end(), {"--model", *request.model});
  args.insert(args.end(), request.flags.begin(), request.flags.end());
  args.insert(args.end(), {"-p", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose",
                           "--include-partial-messages"});
  return args;
}

bool ClaudeAgent::configHasTarnwick(const std::optional<Path>& configDir, const Path& home) {
  try {
    auto text = files::read(configDir ? *configDir / ".claude.json" : home / ".claude.json");
    if (!text) return false;
    auto value = json::tryParse(*text);
    if (!value || !value->is_object()) return false;
    const json::Value* servers = json::objectOf(*value, "mcpServers");
    return servers && servers->contains("tarnwick");
  } catch (const std::exception&) {
    return false;
  }
}

AgentKind::HeadlessStart ClaudeAgent::headlessStart(const HeadlessRequest& request, std::string_view message,
                                                    std::span<const HeadlessImage> images, const Path& home,
                                                    const std::map<std::string, std::string>& environment) const {
  HeadlessStart out;
  const std::string session = request.copy ? *request.copy : uuid::make();
  out.arguments = runArguments(request, session);
  std::optional<Path> configDir;
  if (auto it = environment.find(std::string(*accountVariable())); it != environment.end()) configDir = it->second;
  if (configHasTarnwick(configDir, home)) {
    out.arguments.insert(out.arguments.end(), {"--permission-prompt-tool", "mcp__tarnwick__approve_tool"});
  }
  json::Value content = json::Value::array();
  content.push_back({{"type", "text"}, {"text", message}});
  for (const auto& image : images) {
    content.push_back(
        {{"type", "image"},
         {"source", {{"type", "base64"}, {"media_type", image.mime}, {"data", base64::encode(image.data)}}}});
  }
  json::Value line = {{"type", "user"},
                      {"session_id", request.resume ? *request.resume : request.copy.value_or("")},
                      {"parent_tool_use_id", nullptr},
                      {"message", {{"role", "user"}, {"content", std::move(content)}}}};
  out.input = json::encode(line) + "\n";
  return out;
}

std::span<const AgentCommand> ClaudeAgent::slashCommands() const {
  using Kind = AgentCommand::Kind;
  using Options = std::optional<std::vector<std::string>>;
  static const std::vector<AgentCommand> commands{
      {"/usage", "Plan usage", "How much of your plan this account has used, and when it resets", Kind::report, {}},
      {"/context", "Context window", "How full this chat's memory is, by part", Kind::report, {}},
      {"/compact", "Compact", std::string(kCompactDetail), Kind::chat, {}},
      {"/model", "Model", "Switch the model this chat uses", Kind::chat, Options({"opus", "sonnet", "haiku"})},
      {"/effort", "Effort", "How hard it thinks before answering", Kind::chat, Options({"low", "medium", "high"})},
      {"/clear", "Clear", "Start over in this chat with an empty context", Kind::chat, {}},
  };
  return commands;
}

std::string_view ClaudeAgent::notInstalled() const {
  return "Claude Code isn't installed on this Mac, so Tarnwick can show this chat but not reply. On the Mac, open "
         "Terminal, run: curl -fsSL https://claude.ai/install.sh | bash, then run claude once to sign in. Then send "
         "again.";
}

const AgentKind::AccountRules* ClaudeAgent::accountRules() const {
  static const AccountRules rules{
      .accountName = "Claude account",
      .shortName = "Claude",
      .defaultFolder = ".claude",
      .createdItems = {},
      .sharedItems = {"projects", "settings.json", "CLAUDE.md", "commands", "agents", "skills", "plugins", "hooks",
                      "output-styles"},
      .logout = {"auth", "logout"},
      .check = {"auth", "status", "--json"},
      .login = "auth login",
      .status = "auth status --text",
      .statusLineLimits = true,
  };
  return &rules;
}

AgentKind::SignIn ClaudeAgent::signIn(int32_t, std::string_view output) const {
  SignIn out;
  auto value = json::tryParse(output);
  if (!value || !value->is_object()) return out;
  out.signedIn = json::isTrue(*value, "loggedIn");
  if (auto e = json::field<std::string>(*value, "email")) out.email = std::move(*e);
  if (auto p = json::field<std::string>(*value, "subscriptionType")) out.plan = std::move(*p);
  return out;
}

}  // namespace tarnwick
