// The account a live terminal's agent runs under: its adapter names the variable, the terminal
// layer reads it from the agent's environment.
#include <map>
#include <mutex>
#include <string>

#include "agents/AgentKind.hpp"
#include "chats/LiveTerminals.hpp"

namespace tarnwick {

std::optional<std::string> LiveTerminals::runningAccount(const LiveRecord& record) {
  if (record.pid <= 0) return std::nullopt;
  // An agent without accounts here is looked at through Claude Code's variable, which it never sets.
  const AgentKind* kind = AgentKind::ofProgram(record.agent);
  auto name = kind ? kind->accountVariable() : std::nullopt;
  return agentAccount(record, name.value_or(*AgentKind::of(Agent::claude).accountVariable()));
}

std::optional<std::string> LiveTerminals::cachedRunningAccount(const LiveRecord& record) {
  // Entries are never removed: a wrapper's agent keeps its account until the wrapper restarts it,
  // and the record then names the new one itself.
  static std::mutex knownLock;
  static std::map<int32_t, std::string> known;
  {
    std::lock_guard lock(knownLock);
    if (auto it = known.find(record.pid); it != known.end()) return it->second;
  }
  auto found = runningAccount(record);
  if (!found) return std::nullopt;
  std::lock_guard lock(knownLock);
  known[record.pid] = *found;
  return found;
}

}  // namespace tarnwick
