#include "chats/WatchedLogs.hpp"

#include "transcripts/TranscriptFiles.hpp"
#include "transcripts/TranscriptRecords.hpp"
#include "transcripts/TranscriptWalk.hpp"

namespace tarnwick {

std::vector<StopWatcher::Log> WatchedLogs::recent(double within, Date now) {
  std::vector<StopWatcher::Log> claude, codex;
  walkTranscripts(home_, within, now,
                  [&](Agent agent, const std::filesystem::path& file, const platform::FileAttributes& a) {
                    StopWatcher::Log found{agent, file, a.size, a.createdAt, a.inode};
                    if (agent == Agent::claude)
                      claude.push_back(std::move(found));
                    else if (agent == Agent::codex)
                      codex.push_back(std::move(found));
                  });
  claude.insert(claude.end(), std::make_move_iterator(codex.begin()), std::make_move_iterator(codex.end()));
  return claude;
}

std::string WatchedLogs::sessionID(Agent agent, const std::filesystem::path& file) const {
  return transcriptFiles::sessionID(agent, file);
}

std::optional<std::string> WatchedLogs::cwd(Agent agent, const json::Value& entry) const {
  return transcriptRecords::cwd(agent, entry);
}

}  // namespace tarnwick
