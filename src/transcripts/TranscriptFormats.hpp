#pragma once
// How each agent that keeps transcripts here (Claude Code, Codex, Antigravity) lays them out: the
// folder they live under, which files in it are transcripts, the chat id a path gives, and how its
// records read (the phone's lines, whether the agent is still working, the chat's folder, which lines
// may hold a prompt). One entry
// per agent, so the readers ask the table instead of branching on the agent; the agents' adapters
// hand out their entry.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/Date.hpp"
#include "base/Json.hpp"
#include "core/Models.hpp"
#include "transcripts/ChatRecords.hpp"
#include "transcripts/RecordScan.hpp"
#include "transcripts/TranscriptRecords.hpp"
#include "transcripts/TurnMarks.hpp"

namespace tarnwick {

struct TranscriptFormat {
  Agent agent;
  // Under the home folder.
  std::string_view root;
  bool (*isTranscript)(std::string_view path);
  std::string (*chatID)(const std::filesystem::path& file);
  std::vector<FeedEntry> (*lines)(const json::Value& record, int64_t n);
  std::optional<turnMarks::TurnState> (*turnState)(const std::vector<transcriptRecords::Record>& records, Date now);
  std::optional<std::string> (*folder)(const json::Value& record);
  // Whether a line the byte scan read for sure, as an object, may hold a record whose lines include
  // a developer prompt; the readers parse no other line for one.
  bool (*mayHoldPrompt)(const LineScan& scan);
  // The chat a fork names as the one it copies, whose records its page shows first at offsets lowered
  // by transcriptFiles::kForkShift (Codex's forks); null for formats whose forks stand alone.
  std::optional<std::string> (*forkedFrom)(const std::filesystem::path& file);
};

// Every format, in the order the transcripts are walked.
std::span<const TranscriptFormat> transcriptFormats();
// The agent's format; none for agents without transcripts here (Cursor keeps a store of its own, the
// developer's agents are read by their tools).
const TranscriptFormat* transcriptFormat(Agent agent);

}  // namespace tarnwick
