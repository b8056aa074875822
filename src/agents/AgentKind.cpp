#include "agents/AgentKind.hpp"

#include <array>

#include "agents/AgentPrograms.hpp"
#include "agents/antigravity/AntigravityAgent.hpp"
#include "agents/claude/ClaudeAgent.hpp"
#include "agents/codex/CodexAgent.hpp"
#include "agents/cursor/CursorAgent.hpp"
#include "agents/script/ScriptAgent.hpp"
#include "core/ServiceError.hpp"
#include "transcripts/TranscriptFormats.hpp"

namespace tarnwick {

namespace {
// Constant and stateless, so one instance each serves every composition.
const ClaudeAgent kClaude;
const CodexAgent kCodex;
const CursorAgent kCursor;
const AntigravityAgent kAntigravity;
const ScriptAgent kScript;
// In the order of the enumeration.
const std::array<const AgentKind*, 5> kKinds{&kClaude, &kCodex, &kCursor, &kAntigravity, &kScript};

bool oneOf(const std::string& value, std::initializer_list<std::string_view> allowed) {
  for (auto a : allowed)
    if (value == a) return true;
  return false;
}
}  // namespace

const AgentKind& AgentKind::of(Agent agent) { return *kKinds.at(static_cast<size_t>(agent)); }

const AgentKind* AgentKind::named(std::string_view wire) {
  auto agent = agentFromName(wire);
  return agent ? &of(*agent) : nullptr;
}

const TranscriptFormat* AgentKind::transcripts() const { return transcriptFormat(agent()); }

std::vector<std::string> AgentKind::accountVariables() {
  std::vector<std::string> out;
  for (const AgentKind* kind : kKinds)
    if (auto variable = kind->accountVariable()) out.emplace_back(*variable);
  return out;
}

const AgentKind* AgentKind::ofProgram(std::string_view name) {
  if (const AgentKind* kind = named(name)) return kind;
  for (const AgentKind* kind : kKinds)
    for (std::string_view program : kind->programNames())
      if (program == name) return kind;
  return nullptr;
}

std::optional<AgentKind::Path> AgentKind::program(const Path& home) const {
  for (std::string_view name : programNames())
    if (auto found = agentPrograms::locate(name, home)) return found;
  return std::nullopt;
}

std::vector<std::string> AgentKind::modeArguments(const std::optional<std::string>& mode,
                                                  const std::optional<std::string>& effort) const {
  std::vector<std::string> out;
  if (mode) {
    if (!oneOf(*mode, {"plan", "edit", "auto"})) throw ServiceError::badRequest();
    out = modeFlags(*mode == "plan" ? Mode::plan : *mode == "edit" ? Mode::edit : Mode::automatic);
  }
  if (effort && takesEffort()) {
    if (!oneOf(*effort, {"low", "medium", "high"})) throw ServiceError::badRequest();
    auto flags = effortFlags(*effort);
    out.insert(out.end(), flags.begin(), flags.end());
  }
  return out;
}

std::string AgentKind::messageArgument(std::string_view message) {
  return message.starts_with("-") ? " " + std::string(message) : std::string(message);
}

}  // namespace tarnwick
