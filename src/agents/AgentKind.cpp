#include "agents/AgentKind.hpp"

#include <array>

#include "agents/AgentPrograms.hpp"
#include "agents/antigravity/AntigravityAgent.hpp"
#include "agents/claude/ClaudeAgent.hpp"
#include "agents/codex/CodexAgent.hpp"
#include "agents/cursor/CursorAgent.hpp"
#include "agents/script/ScriptAgent.hpp"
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

}  // namespace tarnwick
