// The account a live terminal's agent runs under: its adapter names the variable, the terminal
// layer reads it from the agent's environment.
#include <algorithm>
#include <mutex>
#include <string>
#include <utility>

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

LiveTerminals::AccountCache::AccountCache(size_t limit, Find find)
    : limit_(std::max<size_t>(limit, 1)), find_(find ? std::move(find) : Find(&LiveTerminals::runningAccount)) {}

std::optional<std::string> LiveTerminals::AccountCache::account(const LiveRecord& record) {
  // A found account stays while its process runs: a wrapper's agent keeps it until the wrapper
  // restarts it, and the record then names the new one itself.
  const Key key{record.pid, record.startedAt};
  {
    std::lock_guard lock(lock_);
    if (auto it = known_.find(key); it != known_.end()) return it->second;
  }
  // Read outside the lock: the process's environment may be slow to read.
  auto found = find_(record);
  if (!found) return std::nullopt;
  std::lock_guard lock(lock_);
  if (known_.emplace(key, *found).second) {
    order_.push_back(key);
    while (order_.size() > limit_) {
      known_.erase(order_.front());
      order_.pop_front();
    }
  }
  return found;
}

size_t LiveTerminals::AccountCache::size() const {
  std::lock_guard lock(lock_);
  return known_.size();
}

}  // namespace tarnwick
