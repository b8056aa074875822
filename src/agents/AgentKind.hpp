#pragma once
// One adapter per agent. What differs between Claude Code, Codex, Cursor, Antigravity and the
// developer's own command-line agents is answered here, so the rest of the code asks the agent's
// adapter instead of branching on the agent. The adapters hold no state: `of` hands out one shared,
// constant instance per agent.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Models.hpp"

namespace tarnwick {

class AgentKind {
 public:
  using Path = std::filesystem::path;

  virtual ~AgentKind() = default;
  static const AgentKind& of(Agent agent);
  // The adapter of a wire name ("claude", ...), or none for a name that is no agent.
  static const AgentKind* named(std::string_view wire);

  virtual Agent agent() const = 0;
  const AgentNames& names() const { return agentNames(agent()); }

  // --- its program ---------------------------------------------------------------------------------

  // The program's file names, in the order they are looked for; none for the developer's own agents,
  // whose programs their definitions name.
  virtual std::vector<std::string_view> programNames() const { return {}; }
  // The first of them found in the fixed folders (agentPrograms::locate).
  std::optional<Path> program(const Path& home) const;
  // The shell command that resumes a chat in the agent's program; none when the agent has none.
  virtual std::optional<std::string> resumeCommand(std::string_view id) const {
    (void)id;
    return std::nullopt;
  }
  // The environment variable that points the program at one account's configuration folder; none
  // for agents without accounts here.
  virtual std::optional<std::string_view> accountVariable() const { return std::nullopt; }
  // Every agent's account variable: a program started for one account has the others' cleared.
  static std::vector<std::string> accountVariables();
};

}  // namespace tarnwick
