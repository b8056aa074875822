#pragma once
// Whether the agent is still busy with a chat's last turn, decided from the marks each agent writes
// into its transcript when a turn starts, makes progress or ends, with time limits for turns that
// stopped writing. Nothing here keeps state.
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "base/Date.hpp"
#include "core/Models.hpp"
#include "transcripts/TranscriptRecords.hpp"

namespace tarnwick::turnMarks {

// Whether the agent is still busy with a chat's last turn, and when that answer must be worked out
// again even if the transcript did not change (none: for as long as it stays unchanged).
struct TurnState {
  bool working = false;
  std::optional<Date> expiresAt;
  bool operator==(const TurnState&) const = default;
};

// Decides from records in file order, or nothing when they do not tell, by the agent's reader below
// (Claude Code's for any agent but Codex and Antigravity).
std::optional<TurnState> turnState(Agent agent, const std::vector<transcriptRecords::Record>& records, Date now);
// Claude Code: the last developer prompt, tool call, reply or turn end.
std::optional<TurnState> claudeState(const std::vector<transcriptRecords::Record>& records, Date now);
// Codex: the last task event.
std::optional<TurnState> codexState(const std::vector<transcriptRecords::Record>& records, Date now);
// Antigravity: the status of the last record.
std::optional<TurnState> antigravityState(const std::vector<transcriptRecords::Record>& records, Date now);
// The (offset, length) ranges the tail is read in for a transcript of `size` bytes, in order: a
// window that already reaches the start of the file is the last one.
std::vector<std::pair<int64_t, int64_t>> tailWindows(int64_t size);

}  // namespace tarnwick::turnMarks
