#pragma once
// One listing's pass through the transcripts: what a list takes once for all its rows. The listing
// operation makes one and hands it down its own calls; a call served on the strand while that list
// awaits its reads has none, so it never sees another listing's shortcuts.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/Date.hpp"
#include "transcripts/ChatRecords.hpp"
#include "transcripts/TranscriptFiles.hpp"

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
  // The listed transcripts and each one's version (same order), taken once for the whole pass.
  std::shared_ptr<const std::vector<transcriptFiles::LogFile>> files;
  std::shared_ptr<const std::vector<LogVersion>> versions;
  // A listed transcript's version by its path.
  std::optional<LogVersion> versionOf(const std::filesystem::path& file) const {
    if (!files || !versions) return std::nullopt;
    if (byPath.empty())
      for (size_t i = 0; i < files->size() && i < versions->size(); ++i)
        byPath.insert_or_assign((*files)[i].file, (*versions)[i]);
    auto it = byPath.find(file);
    if (it == byPath.end()) return std::nullopt;
    return it->second;
  }
  mutable PathMap<LogVersion> byPath;  // made on first use
  // Whether the Codex titles were brought up to date for this pass.
  bool titlesFresh = false;
  // Set by the listing operation: the moved-chats file's attributes are read once for all its rows,
  // and again only after a move was recorded since (`movesReadAt` holds the listing's count of
  // recorded moves when they were read).
  bool movesOnce = false;
  std::optional<uint64_t> movesReadAt;
  // Set by the listing while it builds its rows: the transcript times the moves were decided by.
  std::vector<std::tuple<Agent, std::string, std::optional<Date>>>* movedDates = nullptr;
};

}  // namespace tarnwick
