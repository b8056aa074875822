#pragma once
// The agents' transcript files: bounded reads of their bytes, the chat id a transcript's path gives,
// and what a few bytes of a file tell without reading its records (where a Codex fork came from,
// where the last complete line ends, whether a recent line holds a marker). Nothing here keeps
// state, so any thread may call it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/Date.hpp"
#include "core/Models.hpp"

namespace tarnwick::transcriptFiles {

// One transcript found by a walk.
struct LogFile {
  Agent agent = Agent::claude;
  std::filesystem::path file;
  bool operator==(const LogFile&) const = default;
};
// Bytes read from a transcript and the offset they start at.
struct Slice {
  std::string data;
  int64_t offset = 0;
};

// At most `max` bytes from offset `from` (empty when the file cannot be read there).
Slice read(const std::filesystem::path& file, int64_t from, int64_t max);
// The chat id a transcript's path gives, by its agent's rule.
std::string sessionID(Agent agent, const std::filesystem::path& file);
// 8 to 80 ASCII letters, digits or "-".
bool isChatID(std::string_view id);

// How far a forked Codex chat's page lowers the offsets of its parent's records (2^50): far below any
// offset of its own, and mapped back when a line of the parent is opened.
inline constexpr int64_t kForkShift = int64_t{1} << 50;
// The id of the Codex chat a Codex transcript was forked from (its first record, within the first
// 512 KiB, is a "session_meta" naming a "forked_from_id" of 36 hex digits and dashes), or nothing.
std::optional<std::string> codexForkedFrom(const std::filesystem::path& url);
// The offset just after the last line feed before `upTo`, looking back at most 64 KiB; the start of
// that look when it holds none (a longer line still being written is read again from there).
int64_t lastLineEnd(const std::filesystem::path& url, int64_t upTo);
// Whether a line of the bytes of a transcript's tail holds `marker` and a time no earlier than five
// seconds before `since`; `cut` says the bytes start somewhere inside the file rather than at its
// start.
bool holdsMarker(std::string_view tail, bool cut, std::string_view marker, Date since);

// Antigravity: the workspace folder of a conversation, from the prompt history under `home`.
std::optional<std::string> agyWorkspace(std::string_view id, const std::filesystem::path& home);

}  // namespace tarnwick::transcriptFiles
