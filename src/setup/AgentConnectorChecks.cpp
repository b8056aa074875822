// Whether each agent is installed, connected and current: read from its files and asked of its own
// program, never written.
#include <sys/stat.h>

#include <thread>

#include "agents/claude/ClaudeStatusLine.hpp"
#include "base/Errors.hpp"
#include "base/Text.hpp"
#include "platform/Workspace.hpp"
#include "setup/AgentConnector.hpp"
#include "setup/AgentDocuments.hpp"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

bool usesProgram(ConnectAgent agent) {
  return agent == ConnectAgent::Case::claude || agent == ConnectAgent::Case::codex;
}

bool pathExists(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// Whether the server's table in Codex's file carries the tool time-out line.
bool hasToolTimeout(std::string_view tables) {
  const std::string wanted = "tool_timeout_sec = " + std::to_string(AgentConnector::kToolTimeoutSeconds);
  size_t at = 0;
  while (at <= tables.size()) {
    size_t lf = tables.find('\n', at);
    std::string line =
        text::trimAscii(tables.substr(at, lf == std::string_view::npos ? std::string_view::npos : lf - at));
    if (line == wanted) return true;
    if (lf == std::string_view::npos) break;
    at = lf + 1;
  }
  return false;
}

bool textEquals(const json::Value* value, const std::string& wanted) {
  const std::string* text = json::textOf(value);
  return text && *text == wanted;
}

std::string trimmedLineFeeds(std::string_view text) {
  size_t end = text.size();
  while (end > 0 && text[end - 1] == '\n') --end;
  return std::string(text.substr(0, end));
}

}  // namespace

std::optional<fs::path> AgentConnector::agentProgram(ConnectAgent agent) const {
  if (!usesProgram(agent)) return std::nullopt;
  return executable(agent.rawValue());
}

std::optional<AgentConnector::CliServer> AgentConnector::askProgram(ConnectAgent agent, std::string_view name,
                                                                    double limit) const {
  auto program = agentProgram(agent);
  if (!program) return CliServer{};
  process::Result result;
  try {
    result = run(*program, {"mcp", "get", std::string(name)}, limit);
  } catch (const IntegrationError&) {
    return CliServer{};  // a program that cannot start has no server
  }
  if (result.timedOut) return std::nullopt;
  if (result.status != 0) return CliServer{};
  return CliServer{true, text::contains(text::sanitizeUtf8(result.output), binary_.string())};
}

AgentConnector::CliServer AgentConnector::cliServer(ConnectAgent agent, std::string_view name, Answers* answers) const {
  if (!usesProgram(agent)) return {};
  std::string key = std::string(agent.rawValue()) + "/" + std::string(name);
  if (answers) {
    auto known = answers->find(key);
    if (known != answers->end()) return known->second;
  }
  // A listing does not wait for a slow program: no answer in time reads as not connected.
  CliServer answer = askProgram(agent, name, kQueryLimit).value_or(CliServer{});
  if (answers) (*answers)[key] = answer;
  return answer;
}

bool AgentConnector::hasMCP(ConnectAgent agent, Answers* answers) const {
  if (cliServer(agent, serverName, answers).present || cliServer(agent, legacyServerName, answers).present) return true;
  auto bytes = read(under(agent.configFile()));
  if (agent == ConnectAgent::Case::codex) {
    std::string toml = text(bytes);
    if (tomlWithout(toml, serverName).second) return true;
    return tomlWithout(toml, legacyServerName).second;
  }
  json::Value servers = map(object(bytes), "mcpServers");
  return servers.contains(serverName) || servers.contains(legacyServerName);
}

bool AgentConnector::mcpUpToDate(ConnectAgent agent, Answers* answers) const {
  if (agentProgram(agent)) {
    if (!cliServer(agent, serverName, answers).current) return false;
    if (cliServer(agent, legacyServerName, answers).present) return false;
    if (agent == ConnectAgent::Case::codex) {
      // The program's own add leaves the time-out out; only the file says whether it is there.
      return hasToolTimeout(tomlTables(text(read(under(agent.configFile()))), serverName));
    }
    return true;
  }
  auto bytes = read(under(agent.configFile()));
  if (agent == ConnectAgent::Case::codex) {
    std::string toml = text(bytes);
    return text::contains(toml, tomlServer(binary_.string())) && !tomlWithout(toml, legacyServerName).second;
  }
  json::Value servers = map(object(bytes), "mcpServers");
  if (servers.contains(legacyServerName)) return false;
  const json::Value* entry = json::member(servers, serverName);
  if (!entry || !entry->is_object() || !textEquals(json::member(*entry, "command"), binary_.string())) return false;
  if (agent == ConnectAgent::Case::gemini) {
    const json::Value* timeout = json::member(*entry, "timeout");
    return timeout && timeout->is_number() && timeout->get<double>() == kToolTimeoutSeconds * 1000.0;
  }
  return true;
}

std::vector<const json::Value*> AgentConnector::hookEntries(const json::Value& hooks, std::string_view event) {
  const json::Value* groups = json::member(hooks, event);
  if (!groups) return {};
  const std::string refusal = "Claude's existing hooks could not be read. No files were changed.";
  if (!groups->is_array()) throw IntegrationError(refusal);
  std::vector<const json::Value*> out;
  for (const auto& group : *groups) {
    const json::Value* list = json::member(group, "hooks");
    if (!group.is_object() || !list || !list->is_array()) throw IntegrationError(refusal);
    for (const auto& hook : *list)
      if (!hook.is_object()) throw IntegrationError(refusal);
    out.push_back(&group);
  }
  return out;
}

bool AgentConnector::isMirrowHook(const json::Value& hook, std::string_view name) {
  if (!textEquals(json::member(hook, "type"), "command")) return false;
  const std::string* command = json::textOf(json::member(hook, "command"));
  if (!command) return false;
  std::string ending = " hook claude " + std::string(name);
  if (!command->ends_with(ending)) return false;
  std::string_view program(command->data(), command->size() - ending.size());
  return program.starts_with("/") || program.starts_with("'/");
}

bool AgentConnector::hasMirrowHook(const json::Value& hooks, std::string_view event, std::string_view name) {
  for (const json::Value* group : hookEntries(hooks, event))
    for (const auto& hook : group->at("hooks"))
      if (isMirrowHook(hook, name)) return true;
  return false;
}

bool AgentConnector::hookIsCurrent(const json::Value& hooks, std::string_view event, std::string_view name) const {
  std::string wanted = hook(name, binary_.string())["hooks"][0]["command"];
  for (const json::Value* group : hookEntries(hooks, event))
    for (const auto& one : group->at("hooks"))
      if (textEquals(json::member(one, "command"), wanted)) return true;
  return false;
}

bool AgentConnector::isOwnedClaudeSkill(const std::optional<std::string>& bytes) {
  if (!bytes) return false;
  std::string text = text::sanitizeUtf8(*bytes);
  return (text.starts_with("---\nname: tarnwick\ndescription: Reach the developer on their phone through Tarnwick") &&
          text::contains(text, "\n# Tarnwick: reach the developer on their phone\n")) ||
         (text.starts_with("---\nname: mirrow\ndescription: Reach the developer on their phone through Mirrow") &&
          text::contains(text, "\n# Mirrow: reach the developer on their phone\n"));
}

bool AgentConnector::sameText(const std::optional<std::string>& bytes, std::string_view text) {
  std::string decoded = text::sanitizeUtf8(bytes.value_or(""));
  return trimmedLineFeeds(decoded) == trimmedLineFeeds(text);
}

bool AgentConnector::isOwnedActionsSkill(const std::optional<std::string>& bytes) {
  if (!bytes) return false;
  for (const auto& known : agentDocuments::knownActionsSkills())
    if (sameText(bytes, known)) return true;
  return false;
}

bool AgentConnector::isOwnedSitesSkill(const std::optional<std::string>& bytes) {
  if (!bytes) return false;
  for (const auto& known : agentDocuments::knownSitesSkills())
    if (sameText(bytes, known)) return true;
  return false;
}

bool AgentConnector::isConnected(ConnectAgent agent, Answers* answers) const {
  if (!hasMCP(agent, answers)) return false;
  switch (agent.value()) {
    case ConnectAgent::Case::cursor:
    case ConnectAgent::Case::gemini:
      return true;
    case ConnectAgent::Case::codex:
      return withoutMarkedBlock(text(read(under(".codex/AGENTS.md"))), agentDocuments::kCodexStart,
                                agentDocuments::kCodexEnd)
          .second;
    case ConnectAgent::Case::claude: {
      if (!isOwnedClaudeSkill(read(under(".claude/skills/tarnwick/SKILL.md"))) &&
          !isOwnedClaudeSkill(read(under(".claude/skills/mirrow/SKILL.md"))))
        return false;
      json::Value hooks = map(object(read(under(".claude/settings.json"))), "hooks");
      return hasMirrowHook(hooks, "Notification", "notification") && hasMirrowHook(hooks, "Stop", "stop");
    }
  }
  return false;
}

bool AgentConnector::instructionsReady(ConnectAgent agent, Answers* answers) const {
  if (!mcpUpToDate(agent, answers)) return false;
  if (agent == ConnectAgent::Case::claude) {
    if (read(under(".claude/skills/tarnwick/SKILL.md")) != std::optional<std::string>(agentDocuments::claudeSkill()))
      return false;
    if (isOwnedClaudeSkill(read(under(".claude/skills/mirrow/SKILL.md")))) return false;
    json::Value root = object(read(under(".claude/settings.json")));
    json::Value hooks = map(root, "hooks");
    for (const auto& [event, name] : claudeHooks)
      if (!hookIsCurrent(hooks, event, name)) return false;
    const json::Value* line = json::member(root, "statusLine");
    if (!line || !textEquals(json::member(*line, "command"), statusLine(binary_.string())["command"])) return false;
  }
  if (isOwnedActionsSkill(read(under(agent.legacyActionsSkillFile())))) return false;
  if (isOwnedSitesSkill(read(under(agent.legacySitesSkillFile())))) return false;
  std::optional<std::string> agents;
  if (agent == ConnectAgent::Case::codex) {
    agents = text(read(under(".codex/AGENTS.md")));
    if (!text::contains(*agents, agentDocuments::codexBlock())) return false;
  }
  if (read(under(agent.actionsSkillFile())) != std::optional<std::string>(agentDocuments::actionsSkill())) return false;
  if (read(under(agent.sitesSkillFile())) != std::optional<std::string>(agentDocuments::sitesSkill())) return false;
  if (agent == ConnectAgent::Case::codex) return text::contains(*agents, agentDocuments::actionsBlock());
  if (agent == ConnectAgent::Case::gemini)
    return text::contains(text(read(under(".gemini/GEMINI.md"))), agentDocuments::actionsBlock());
  return true;
}

bool AgentConnector::installed(ConnectAgent agent) const {
  if (agent == ConnectAgent::Case::cursor) {
    if (platform::Workspace(std::string(platform::Workspace::kTerminal), applications_.string()).hasApp("Cursor"))
      return true;
    if (executable("cursor")) return true;
    // A desktop entry in the XDG data folders, as Linux installs of the editor leave one.
    auto value = [&](const char* key) -> std::string {
      auto found = environment_.find(key);
      return found == environment_.end() ? std::string() : found->second;
    };
    std::string dataHome = value("XDG_DATA_HOME");
    std::vector<std::string> folders{dataHome.starts_with("/") ? dataHome : (home_ / ".local/share").string()};
    std::string dirs = value("XDG_DATA_DIRS");
    if (dirs.empty()) dirs = "/usr/local/share:/usr/share";
    for (size_t at = 0; at <= dirs.size();) {
      size_t colon = dirs.find(':', at);
      std::string part = dirs.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
      if (part.starts_with("/")) folders.push_back(part);
      if (colon == std::string::npos) break;
      at = colon + 1;
    }
    for (const auto& folder : folders)
      if (pathExists(fs::path(folder) / "applications" / "cursor.desktop")) return true;
    return false;
  }
  // Antigravity's program is looked for under the name "gemini" too.
  return executable(agent.rawValue()).has_value() || pathExists(home_ / ("." + std::string(agent.rawValue())));
}

std::vector<AgentStatus> AgentConnector::statuses() const {
  std::vector<AgentStatus> out;
  for (auto c : ConnectAgent::allCases) out.push_back(AgentStatus{c, std::string(ConnectAgent(c).name())});
  // Each agent on its own thread: the listing waits for the slowest program, not for their sum.
  std::vector<std::thread> threads;
  for (auto& status : out) {
    threads.emplace_back([this, &status] {
      Answers answers;
      status.installed = installed(status.id);
      try {
        status.connected = isConnected(status.id, &answers);
      } catch (const std::exception&) {
        status.connected = false;  // a file that cannot be judged is no hookup
      }
      try {
        status.instructionsReady = instructionsReady(status.id, &answers);
      } catch (const std::exception&) {
        status.instructionsReady = false;  // the same for the instructions
      }
    });
  }
  for (auto& t : threads) t.join();
  return out;
}

}  // namespace tarnwick
