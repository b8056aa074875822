#pragma once
// What the stop watcher reads of the agents' transcripts: the chat service's own walk, its chat ids
// and working folders.
#include <filesystem>

#include "accounts/StopWatcher.hpp"

namespace tarnwick {

class WatchedLogs : public StopWatcher::Logs {
 public:
  explicit WatchedLogs(std::filesystem::path home) : home_(std::move(home)) {}

  std::vector<StopWatcher::Log> recent(double within, Date now) override;
  std::string sessionID(Agent agent, const std::filesystem::path& file) const override;
  std::optional<std::string> cwd(Agent agent, const json::Value& entry) const override;

 private:
  std::filesystem::path home_;
};

}  // namespace tarnwick
