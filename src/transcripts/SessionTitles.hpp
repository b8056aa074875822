#pragma once
// Where the agents keep their chats' titles, and which title wins. Claude Code appends title records
// to the transcript itself (one the developer set, one its model wrote); Codex keeps thread names
// outside its transcripts, in its state database and two files under ~/.codex, all read-only here.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Json.hpp"
#include "transcripts/ChatRecords.hpp"

namespace tarnwick {

struct SessionTitles {
  // How many characters of a transcript's title a chat row shows.
  static constexpr size_t kTitleLength = 120;
  // The title of a chat nothing else names.
  static constexpr std::string_view kUntitled = "Session";

  // The titles of one Claude chat, built up from its records in file order.
  struct Claude {
    std::optional<std::string> custom;     // the developer's: the last "custom-title" record
    std::optional<std::string> automatic;  // the agent's: the last "ai-title" or "summary" record

    // Applies one record of the chat `id`. A record naming another chat in "sessionId" (a subagent's,
    // an earlier chat's) changes nothing; a title record without its text clears that kind.
    void apply(const json::Value& record, std::string_view id);
    // Applies records in file order: anything whose `value` is the record (transcriptRecords::Record).
    template <class Records>
    void update(const Records& records, std::string_view id) {
      for (const auto& r : records) apply(r.value, id);
    }
    // The custom title, else the automatic one, each counted only when not blank after trimming.
    std::optional<std::string> title() const;

    bool operator==(const Claude&) const = default;
  };

  // Codex thread id to title, from the state database, the global state file and the session index:
  // the database's "name" is strongest, then the index's last "thread_name", then the global state's
  // title, then the database's "title". A source that cannot be read (missing, locked, corrupt)
  // contributes nothing.
  static std::map<std::string, std::string> codex(const std::filesystem::path& home);
  // The versions of the four files the Codex titles come from, in a fixed order; a missing file has
  // size 0 and no time. Titles read at one list stay good while the list is the same.
  static std::vector<LogVersion> codexVersions(const std::filesystem::path& home);

  // The first 120 characters of a title.
  static std::string cut(std::string_view title);
};

}  // namespace tarnwick
