#pragma once
// Transcript records: the JSON objects of a transcript's complete lines, tagged with their byte
// offsets, and the facts a record or a chat's title gives on its own. Nothing here keeps state.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Date.hpp"
#include "base/Json.hpp"
#include "core/Models.hpp"

namespace tarnwick::transcriptRecords {

// One transcript record: the byte offset of its line in the file and the object it holds.
struct Record {
  int64_t offset = 0;
  json::Value value;
};

// The records of the complete lines of `data` (read at file offset `base`), in file order. Empty
// lines, lines that are not one JSON object (invalid UTF-8, nesting deeper than 512) and the
// unterminated last line are passed over.
std::vector<Record> lines(std::string_view data, int64_t base);
// A record's time: its "timestamp" text, else its "created_at" text, as an ISO 8601 time.
std::optional<Date> date(const json::Value& record);
// The working folder one transcript record names (Claude: "cwd"; the others: "payload"."cwd" of a
// "session_meta" or "turn_context" record); an empty text is none.
std::optional<std::string> cwd(Agent agent, const json::Value& record);
// Whether a title is the opening prompt of a team run's head or worker chat.
bool isTeamChat(std::string_view title);

}  // namespace tarnwick::transcriptRecords
