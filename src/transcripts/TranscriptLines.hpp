#pragma once
// Transcript records to the lines the phone shows: Claude Code's and Codex's records, their tool
// calls phrased by the tool phrasing, and Antigravity's, which have a shape and tool names of their
// own. Nothing here keeps state, so any thread may call it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Date.hpp"
#include "base/Json.hpp"
#include "core/Models.hpp"
#include "transcripts/ChatRecords.hpp"

namespace tarnwick::transcriptLines {

// The lines one transcript record stands for (none for noise); `n` is its offset. By the agent's
// reader below: Antigravity's, Claude Code's, else Codex's form.
std::vector<FeedEntry> entries(Agent agent, const json::Value& record, int64_t n);
// Claude Code: one record to lines.
std::vector<FeedEntry> claudeEntries(const json::Value& record, int64_t n);
// Records in Codex's form: one record to lines; Codex's own "wait" and "js" tools only when `agent` is
// Codex.
std::vector<FeedEntry> codexEntries(Agent agent, const json::Value& record, int64_t n);
// Antigravity: one record to lines.
std::vector<FeedEntry> agyEntries(const json::Value& record, int64_t n);
// Whether a user turn's text is something the developer typed.
bool isPrompt(std::string_view text);
// The text of a queued prompt, image placeholders removed.
std::optional<std::string> queuedText(const json::Value& value);
// The lines of a local slash-command record; nothing when the record is not one.
std::optional<std::vector<FeedEntry>> commandEntries(const json::Value& record, int64_t n, std::optional<Date> t);

}  // namespace tarnwick::transcriptLines
