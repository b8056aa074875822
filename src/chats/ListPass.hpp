#pragma once
// One listing's pass through the transcripts: what a list takes once for all its rows. The listing
// operation makes one and hands it down its own calls; a call served on the strand while that list
// awaits its reads has none, so it never sees another listing's shortcuts.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>

#include "transcripts/ChatRecords.hpp"

namespace tarnwick {

// Orders the per-transcript caches by the path's bytes: a list looks each of thousands of
// transcripts up several times, and comparing paths element by element cost most of a warm list.
struct ByBytes {
  bool operator()(const std::filesystem::path& a, const std::filesystem::path& b) const {
    return a.native() < b.native();
  }
};
template <class T>
using PathMap = std::map<std::filesystem::path, T, ByBytes>;

struct ListPass {
  // Each listed transcript's version, taken once for the whole pass.
  PathMap<LogVersion> versions;
  // Whether the Codex titles were brought up to date for this pass.
  bool titlesFresh = false;
  // Set by the listing operation: the moved-chats file's attributes are read once for all its rows,
  // and again only after a move was recorded since (`movesReadAt` holds the listing's count of
  // recorded moves when they were read).
  bool movesOnce = false;
  std::optional<uint64_t> movesReadAt;
};

}  // namespace tarnwick
