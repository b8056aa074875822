// Planning a hookup: which files change and how, and which commands of the agents' own programs run,
// with the change list the developer is shown. Reads and asks, never writes.
#include "agents/claude/ClaudeStatusLine.hpp"
#include "base/Errors.hpp"
#include "base/Text.hpp"
#include "core/TomlCheck.hpp"
#include "setup/AgentConnector.hpp"
#include "setup/AgentDocuments.hpp"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStatusLineCopy = ".tarnwick/claude-statusline.json";
constexpr std::string_view kInlineServer =
    "Codex's config.toml defines the tarnwick server in a form Tarnwick cannot edit. Move it into a "
    "[mcp_servers.tarnwick] table. No files were changed.";
constexpr std::string_view kApproveLine = "default_tools_approval_mode = \"approve\"";

std::string plural(size_t n, std::string_view word) {
  return std::to_string(n) + " " + std::string(word) + (n == 1 ? "" : "s");
}

bool hasLine(std::string_view text, std::string_view wanted) {
  size_t at = 0;
  for (;;) {
    size_t lf = text.find('\n', at);
    if (text::trimAscii(text.substr(at, lf == std::string_view::npos ? std::string_view::npos : lf - at)) == wanted)
      return true;
    if (lf == std::string_view::npos) return false;
    at = lf + 1;
  }
}

}  // namespace

class ConnectPlanner {
 public:
  ConnectPlanner(const AgentConnector& connector, ConnectAgent agent, bool disconnect)
      : c_(connector), agent_(agent), disconnect_(disconnect), path_(connector.binary_.string()) {
    plan_.agent = agent;
  }

  ConnectPlan run() {
    bool cliDone = false;
    if (auto program = c_.agentProgram(agent_)) cliDone = mcpThroughProgram(*program);
    if (!cliDone) {
      if (agent_ == ConnectAgent::Case::codex) {
        mcpInToml();
      } else {
        mcpInJson();
      }
    }
    if (agent_ == ConnectAgent::Case::codex) codexInstructions();
    if (agent_ == ConnectAgent::Case::claude) {
      claudeSkill();
      claudeSettings();
    }
    skills();
    return std::move(plan_);
  }

 private:
  using Kind = ConnectOperation::Kind;

  void append(const std::string& file, std::string summary, std::string preview, std::optional<std::string> replacement,
              std::optional<fs::path> executable = std::nullopt, std::vector<std::string> arguments = {},
              Kind kind = Kind::file) {
    fs::path url = c_.under(file);
    auto current = c_.read(url);
    if (executable) kind = Kind::command;
    if (kind == Kind::file && current == replacement) return;
    std::string action = "edit";
    if (kind == Kind::file) action = !current ? "create" : !replacement ? "delete" : "edit";
    plan_.changes.push_back(ConnectChange{"~/" + file, action, std::move(summary), std::move(preview)});
    plan_.operations.push_back(ConnectOperation{url, std::move(current), std::move(replacement), std::move(executable),
                                                std::move(arguments), kind});
  }

  std::string serverText() const {
    if (agent_ == ConnectAgent::Case::codex) return AgentConnector::tomlServer(path_);
    return text::sanitizeUtf8(
        AgentConnector::json({{"mcpServers", {{"tarnwick", serverEntry(json::Value::object())}}}}));
  }

  // The entry in a JSON configuration: the developer's other keys of an existing entry stay.
  json::Value serverEntry(json::Value entry) const {
    if (!entry.is_object()) entry = json::Value::object();
    entry["command"] = path_;
    entry["args"] = json::Value::array({"mcp"});
    if (agent_ == ConnectAgent::Case::gemini) entry["timeout"] = AgentConnector::kToolTimeoutSeconds * 1000LL;
    return entry;
  }

  AgentConnector::CliServer ask(std::string_view name) const {
    auto answer = c_.askProgram(agent_, name, AgentConnector::kChangeLimit);
    if (!answer) throw IntegrationError(std::string(agent_.name()) + " did not answer in time. No files were changed.");
    return *answer;
  }

  std::vector<std::string> remove(std::string_view name) const {
    if (agent_ == ConnectAgent::Case::codex) return {"mcp", "remove", std::string(name)};
    return {"mcp", "remove", "--scope", "user", std::string(name)};
  }

  std::vector<std::string> add() const {
    if (agent_ == ConnectAgent::Case::codex) return {"mcp", "add", "tarnwick", "--", path_, "mcp"};
    return {"mcp", "add", "--scope", "user", "tarnwick", "--", path_, "mcp"};
  }

  // The server through the agent's own program: true when its commands (or the report of a current server) settle the
  // server.
  bool mcpThroughProgram(const fs::path& program) {
    auto current = ask(AgentConnector::serverName);
    auto legacy = ask(AgentConnector::legacyServerName);
    std::vector<std::vector<std::string>> commands;
    if (legacy.present) commands.push_back(remove(AgentConnector::legacyServerName));
    bool adding = false;
    if (disconnect_) {
      if (current.present) commands.push_back(remove(AgentConnector::serverName));
    } else if (!(current.present && current.current)) {
      if (current.present) commands.push_back(remove(AgentConnector::serverName));
      commands.push_back(add());
      adding = true;
    }
    const std::string raw(agent_.rawValue());
    for (auto& command : commands) {
      bool removing = command[1] == "remove";
      bool old = removing && command.back() == AgentConnector::legacyServerName;
      std::string summary = old        ? "Remove the old mirrow MCP server (now tarnwick) using " + raw + " mcp remove"
                            : removing ? "Remove the tarnwick MCP server using " + raw + " mcp remove"
                                       : "Add the tarnwick MCP server using " + raw + " mcp add";
      std::string preview = old ? "Remove MCP server mirrow" : removing ? "Remove MCP server tarnwick" : serverText();
      append(agent_.configFile(), summary, preview, std::nullopt, program, command);
    }
    if (agent_ == ConnectAgent::Case::codex && !disconnect_) codexTableAfterCommands(adding);
    if (!commands.empty()) return true;
    return !disconnect_;
  }

  // Codex's add writes the command and arguments only, so the time-out (and the approval line the
  // table had) go back in after the commands; an older table without the time-out gets it too.
  void codexTableAfterCommands(bool adding) {
    std::string toml = AgentConnector::text(c_.read(c_.under(agent_.configFile())));
    std::string table = AgentConnector::tomlTables(toml, AgentConnector::serverName);
    const std::string timeout = "tool_timeout_sec = " + std::to_string(AgentConnector::kToolTimeoutSeconds);
    if (!adding && hasLine(table, timeout)) return;
    std::string lines = timeout + "\n";
    if (hasLine(table, kApproveLine)) lines += std::string(kApproveLine) + "\n";
    append(agent_.configFile(), "Let Tarnwick's questions wait for your answer", lines, lines, std::nullopt, {},
           Kind::codexTableAfterCommands);
  }

  // The server in Codex's TOML file, when its program is not used.
  void mcpInToml() {
    const std::string file = agent_.configFile();
    std::string toml = AgentConnector::text(c_.read(c_.under(file)));
    auto [noLegacy, legacyFound] = AgentConnector::tomlWithout(toml, AgentConnector::legacyServerName);
    auto [noBoth, currentFound] = AgentConnector::tomlWithout(noLegacy, AgentConnector::serverName);
    // A server the line edits cannot see would be defined twice by the table added below.
    for (std::string_view name : {AgentConnector::serverName, AgentConnector::legacyServerName}) {
      bool seen = name == AgentConnector::serverName ? currentFound : legacyFound;
      if (!seen && tomlCheck::definesServer(toml, name) == true) throw IntegrationError(std::string(kInlineServer));
    }
    std::string server = serverText();
    if (disconnect_) {
      if (legacyFound || currentFound)
        append(file, "Remove the tarnwick MCP server", "Remove [mcp_servers.tarnwick] and [mcp_servers.mirrow]",
               noBoth);
      return;
    }
    std::string summary =
        legacyFound ? "Replace the old mirrow MCP server with tarnwick" : "Add the tarnwick MCP server";
    std::string replacement;
    if (currentFound && text::contains(toml, server)) {
      if (!legacyFound) return;
      replacement = noLegacy;
    } else {
      replacement = noBoth;
      if (!replacement.empty() && replacement.back() != '\n') replacement += '\n';
      replacement += server;
    }
    if (!tomlCheck::parses(replacement)) throw IntegrationError(std::string(kInlineServer));
    append(file, summary, server, replacement);
  }

  // The server in a JSON configuration, when no program is used.
  void mcpInJson() {
    const std::string file = agent_.configFile();
    json::Value root = AgentConnector::object(c_.read(c_.under(file)));
    json::Value servers = AgentConnector::map(root, "mcpServers");
    bool legacyRemoved = servers.erase(std::string(AgentConnector::legacyServerName)) > 0;
    if (disconnect_) {
      bool currentRemoved = servers.erase(std::string(AgentConnector::serverName)) > 0;
      if (!legacyRemoved && !currentRemoved) return;
      root["mcpServers"] = servers;
      append(file, "Remove the tarnwick MCP server", "Remove mcpServers.tarnwick", AgentConnector::json(root));
      return;
    }
    const json::Value* existing = json::member(servers, AgentConnector::serverName);
    json::Value wanted = serverEntry(existing ? *existing : json::Value::object());
    bool current = existing && existing->is_object() && json::textOf(json::member(*existing, "command")) &&
                   *json::textOf(json::member(*existing, "command")) == path_;
    if (current && agent_ == ConnectAgent::Case::gemini)
      current = json::member(*existing, "timeout") && (*existing)["timeout"] == wanted["timeout"];
    if (current && !legacyRemoved) return;
    if (!current) servers[std::string(AgentConnector::serverName)] = wanted;
    root["mcpServers"] = servers;
    append(file, "Add the tarnwick MCP server", serverText(), AgentConnector::json(root));
  }

  // The instruction block in Codex's AGENTS.md.
  void codexInstructions() {
    const std::string file = ".codex/AGENTS.md";
    std::string text = AgentConnector::text(c_.read(c_.under(file)));
    auto [without, found] =
        AgentConnector::withoutMarkedBlock(text, agentDocuments::kCodexStart, agentDocuments::kCodexEnd);
    if (disconnect_) {
      if (found)
        append(file, "Remove the marked Tarnwick instructions",
               "Remove <!-- mirrow:start --> through <!-- mirrow:end -->", without);
      return;
    }
    if (text::contains(text, agentDocuments::codexBlock())) return;
    std::string added;
    if (!without.empty() && without.back() != '\n') added += '\n';
    added += agentDocuments::codexBlock();
    added += '\n';
    append(
        file,
        found ? "Update Tarnwick's instructions for reaching your phone" : "Add instructions for reaching your phone",
        added, without + added);
  }

  // Claude Code's skill about reaching the developer.
  void claudeSkill() {
    const std::string file = ".claude/skills/tarnwick/SKILL.md";
    auto current = c_.read(c_.under(file));
    const std::string legacy = ".claude/skills/mirrow/SKILL.md";
    if (AgentConnector::isOwnedClaudeSkill(c_.read(c_.under(legacy))))
      append(legacy, "Remove the old Mirrow skill (replaced by Tarnwick's)", "Remove skills/mirrow/SKILL.md",
             std::nullopt);
    const std::string skill(agentDocuments::claudeSkill());
    if (disconnect_) {
      if (AgentConnector::isOwnedClaudeSkill(current))
        append(file, "Remove the Tarnwick skill", "Remove Tarnwick's SKILL.md", std::nullopt);
      return;
    }
    if (current == skill) return;
    if (current && !AgentConnector::isOwnedClaudeSkill(current))
      throw IntegrationError(
          "The Tarnwick skill file contains your own text. It was kept; move it aside before connecting.");
    append(file, current ? "Update the Tarnwick skill to this version" : "Add the Tarnwick skill", skill, skill);
  }

  // Claude Code's hooks and status line.
  void claudeSettings() {
    const std::string file = ".claude/settings.json";
    json::Value root = AgentConnector::object(c_.read(c_.under(file)));
    json::Value hooks = AgentConnector::map(root, "hooks");
    json::Value added = json::Value::object();
    bool hooksChanged = false;
    size_t addedCount = 0, repointed = 0;
    for (const auto& [event, name] : AgentConnector::claudeHooks) {
      std::vector<const json::Value*> read = AgentConnector::hookEntries(hooks, event);
      json::Value groups = json::Value::array();
      for (const json::Value* group : read) groups.push_back(*group);
      if (disconnect_) {
        json::Value kept = json::Value::array();
        for (auto& group : groups) {
          json::Value left = json::Value::array();
          for (const auto& one : group["hooks"])
            if (!AgentConnector::isMirrowHook(one, name)) left.push_back(one);
          if (left.size() == group["hooks"].size()) {
            kept.push_back(group);
            continue;
          }
          hooksChanged = true;
          if (left.empty()) continue;
          group["hooks"] = left;
          kept.push_back(group);
        }
        groups = kept;
      } else {
        json::Value wanted = AgentConnector::hook(name, path_);
        const json::Value& command = wanted["hooks"][0]["command"];
        bool found = false;
        for (auto& group : groups)
          for (auto& one : group["hooks"]) {
            if (!AgentConnector::isMirrowHook(one, name)) continue;
            found = true;
            if (one["command"] != command) {
              one["command"] = command;
              hooksChanged = true;
              ++repointed;
            }
          }
        if (!found) {
          groups.push_back(wanted);
          added[std::string(event)] = json::Value::array({wanted});
          hooksChanged = true;
          ++addedCount;
        }
      }
      if (groups.empty() && !json::member(hooks, event)) continue;
      hooks[std::string(event)] = groups;
    }

    bool lineChanged = false;
    const json::Value* line = json::member(root, "statusLine");
    const std::string copyFile(kStatusLineCopy);
    json::Value ours = AgentConnector::statusLine(path_);
    if (disconnect_) {
      if (ClaudeStatusLine::isOurs(line)) {
        auto copyBytes = c_.read(c_.under(copyFile));
        json::Value copy = AgentConnector::object(copyBytes);
        if (const json::Value* saved = json::member(copy, "statusLine")) {
          root["statusLine"] = *saved;
        } else {
          root.erase("statusLine");
        }
        lineChanged = true;
        if (copyBytes)
          append(copyFile, "Remove Tarnwick's copy of your status line", "Remove .mirrow/claude-statusline.json",
                 std::nullopt);
      }
    } else {
      bool current = line && line->is_object() && json::textOf(json::member(*line, "command")) &&
                     *json::textOf(json::member(*line, "command")) == ours["command"];
      if (!current) {
        if (line && !ClaudeStatusLine::isOurs(line)) {
          append(copyFile, "Keep your Claude status line (it still shows, after Tarnwick reads the usage)",
                 text::sanitizeUtf8(AgentConnector::json(*line)), AgentConnector::json({{"statusLine", *line}}));
        } else if (!line && c_.read(c_.under(copyFile))) {
          append(copyFile, "Forget an old status line", "Remove .mirrow/claude-statusline.json", std::nullopt);
        }
        root["statusLine"] = ours;
        lineChanged = true;
      }
    }
    if (!hooksChanged && !lineChanged) return;
    if (hooksChanged) root["hooks"] = hooks;
    std::vector<std::string> parts;
    std::string preview;
    if (disconnect_) {
      if (hooksChanged) parts.push_back("Remove only Tarnwick's Claude hooks");
      if (lineChanged) parts.push_back("Put your own status line back");
      preview = "Remove commands ending in hook claude notification / stop / start, and statusline claude";
    } else {
      if (addedCount > 0) {
        parts.push_back("Add " + plural(addedCount, "hook") +
                        ": tell your phone when Claude waits for you, asks permission or finishes, and show when it "
                        "is working again");
      } else if (repointed > 0) {
        parts.push_back("Point Tarnwick's " + plural(repointed, "Claude hook") + " at this app");
      }
      if (lineChanged) parts.push_back("Read Claude's plan usage for Limits from the status line");
      json::Value shown = {{"hooks", added}};
      if (lineChanged) shown["statusLine"] = ours;
      preview = text::sanitizeUtf8(AgentConnector::json(shown));
    }
    append(file, text::join(parts, "; "), preview, AgentConnector::json(root));
  }

  // The actions and sites skills, their earlier copies and the actions block.
  void skills() {
    if (AgentConnector::isOwnedActionsSkill(c_.read(c_.under(agent_.legacyActionsSkillFile()))))
      append(agent_.legacyActionsSkillFile(), "Remove the old Mirrow Actions skill (replaced by Tarnwick's)",
             "Remove skills/mirrow-actions/SKILL.md", std::nullopt);
    if (AgentConnector::isOwnedSitesSkill(c_.read(c_.under(agent_.legacySitesSkillFile()))))
      append(agent_.legacySitesSkillFile(), "Remove the old Mirrow Sites skill (replaced by Tarnwick's)",
             "Remove skills/mirrow-sites/SKILL.md", std::nullopt);

    ownSkill(agent_.actionsSkillFile(), &AgentConnector::isOwnedActionsSkill, agentDocuments::actionsSkill(),
             {"Teach the agent to create phone actions", "Remove the Tarnwick Actions skill",
              "Remove only Tarnwick's Actions SKILL.md",
              "The Tarnwick Actions skill contains custom text. It was preserved; review it before reconnecting."});
    if (agent_ == ConnectAgent::Case::codex || agent_ == ConnectAgent::Case::gemini) actionsBlock();
    ownSkill(agent_.sitesSkillFile(), &AgentConnector::isOwnedSitesSkill, agentDocuments::sitesSkill(),
             {"Teach the agent to prepare private previews", "Remove Tarnwick's Sites skill",
              "Remove only Tarnwick's Sites SKILL.md",
              "The Tarnwick Sites skill contains custom text. It was preserved; review it before reconnecting."});
  }

  struct SkillTexts {
    std::string_view add, remove, removed, custom;
  };

  // A skill file of the program's: written on connect unless the developer's text is in it (then
  // planning stops), deleted on disconnect only when it is the program's.
  void ownSkill(const std::string& file, bool (*owned)(const std::optional<std::string>&), std::string_view skill,
                const SkillTexts& texts) {
    auto now = c_.read(c_.under(file));
    if (disconnect_) {
      if (owned(now)) append(file, std::string(texts.remove), std::string(texts.removed), std::nullopt);
      return;
    }
    if (now && !owned(now)) throw IntegrationError(std::string(texts.custom));
    append(file, std::string(texts.add), std::string(skill), std::string(skill));
  }

  void actionsBlock() {
    const std::string file = agent_ == ConnectAgent::Case::codex ? ".codex/AGENTS.md" : ".gemini/GEMINI.md";
    fs::path url = c_.under(file);
    std::optional<size_t> earlier;
    for (size_t i = 0; i < plan_.operations.size(); ++i)
      if (plan_.operations[i].file == url) earlier = i;
    std::optional<std::string> base;
    if (earlier && plan_.operations[*earlier].replacement) {
      base = plan_.operations[*earlier].replacement;
    } else {
      base = c_.read(url);
    }
    std::string text = AgentConnector::text(base);
    std::string updated =
        disconnect_
            ? AgentConnector::withoutMarkedBlock(text, agentDocuments::kActionsStart, agentDocuments::kActionsEnd).first
            : AgentConnector::withActionsBlock(text);
    if (updated == text) return;
    std::string summary =
        disconnect_ ? "Remove Tarnwick's action instructions" : "Teach the agent to configure phone actions";
    if (earlier) {
      ConnectOperation& op = plan_.operations[*earlier];
      op.replacement = updated;
      op.executable.reset();
      op.arguments.clear();
      op.kind = Kind::file;
      plan_.changes[*earlier] = ConnectChange{"~/" + file, op.original ? "edit" : "create", summary, updated};
      return;
    }
    append(file, summary,
           disconnect_ ? "Remove <!-- mirrow-actions:start --> through <!-- mirrow-actions:end -->"
                       : std::string(agentDocuments::actionsBlock()),
           updated);
  }

  const AgentConnector& c_;
  ConnectAgent agent_;
  bool disconnect_;
  std::string path_;
  ConnectPlan plan_;
};

ConnectPlan AgentConnector::plan(ConnectAgent agent, bool disconnect) const {
  // Linux paths are bytes; one that is no text fits neither JSON nor TOML.
  if (!text::isValidUtf8(binary_.string()))
    throw IntegrationError(
        "The Tarnwick program's path is not UTF-8 text. Move Tarnwick to another folder and connect again.");
  return ConnectPlanner(*this, agent, disconnect).run();
}

}  // namespace tarnwick
