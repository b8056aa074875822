#include "core/Models.hpp"

#include <filesystem>

#include "base/Text.hpp"
#include "core/ProjectName.hpp"

namespace tarnwick {

namespace {
// In the order of the enumeration.
constexpr std::array<AgentNames, 5> kAgentNames{{
    {"claude", "Claude Code", "Claude", "Claude"},
    {"codex", "Codex", "Codex", "Codex"},
    {"cursor", "Cursor", "Cursor", "Cursor"},
    {"gemini", "Antigravity", "Antigravity", "Gemini"},
    {"script", "Script", std::nullopt, "Script"},
}};
}  // namespace

const AgentNames& agentNames(Agent a) { return kAgentNames.at(static_cast<size_t>(a)); }

std::string_view agentName(Agent a) { return agentNames(a).wire; }

std::string_view agentProductName(Agent a) { return agentNames(a).product; }

std::optional<Agent> agentFromName(std::string_view name) { return json::enumFromName<Agent>(name); }

Agent agentForClient(std::string_view programName) {
  std::string name = text::lower(programName);
  // The Antigravity agent's program is "agy"; "agyx" is some other program.
  if (name.find("antigravity") != std::string::npos || name == "agy" || name.starts_with("agy-") ||
      name.starts_with("agy "))
    return Agent::gemini;
  for (Agent a : kAllAgents) {
    if (a == Agent::script) continue;
    if (name.find(agentName(a)) != std::string::npos) return a;
  }
  return Agent::script;
}

// --- From ------------------------------------------------------------------------------------------

From From::make(Agent agent, std::string name, std::optional<std::string> project, std::optional<std::string> session) {
  if (!project) {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    project = ProjectName::of(ec ? std::string() : cwd.string());
  }
  return From{agent, std::move(name), std::move(*project), std::move(session)};
}

// --- CreateRequest -----------------------------------------------------------------------------

CreateRequest CreateRequest::make(std::string title, std::optional<std::string> detail,
                                  std::optional<std::vector<std::string>> options, From from,
                                  std::optional<double> timeoutSec, std::optional<BuildInfo> build,
                                  std::optional<std::string> actionRunID) {
  CreateRequest c;
  c.title = std::move(title);
  c.detail = std::move(detail);
  c.options = std::move(options);
  c.from = std::move(from);
  c.timeoutSec = timeoutSec;
  c.build = std::move(build);
  c.actionRunID = std::move(actionRunID);
  return c;
}

CreateRequest CreateRequest::runApproval(std::string title, std::optional<std::string> detail, From from,
                                         std::optional<double> timeoutSec, RunInfo run) {
  CreateRequest c;
  c.title = std::move(title);
  c.detail = std::move(detail);
  c.options = std::vector<std::string>{std::string(kRunApprove), std::string(kRunDecline)};
  c.from = std::move(from);
  c.timeoutSec = timeoutSec;
  c.run = std::move(run);
  return c;
}

}  // namespace tarnwick
