#pragma once
// Codex's rollout logs as the live-agent listing reads them, kept between listings: each log's event
// under its version (device, inode, size, modification time in nanoseconds). An unchanged log is
// not read again; a log that only grew is read from the end of its last whole line on; any other
// change (a replaced or rewritten log) reads it as CodexSessions does. The answers are those of
// CodexSessions::events. Entries of logs that left the window go after each pass, so the cache
// holds at most the window's logs. Thread-safe: one pass at a time.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/Date.hpp"
#include "core/AgentEvents.hpp"
#include "usage/CodexSessions.hpp"

namespace tarnwick {

class CodexEventCache {
 public:
  // How the logs were read so far: whole (a tail as CodexSessions reads it), only their new bytes,
  // or not at all.
  struct Reads {
    size_t whole = 0;
    size_t appended = 0;
    size_t reused = 0;
  };

  std::vector<AgentEvent> events(const std::filesystem::path& home, double within, Date now);

  Reads reads() const;
  // The logs remembered.
  size_t size() const;

 private:
  struct Version {
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t size = 0;
    int64_t modifiedNs = 0;
    friend bool operator==(const Version&, const Version&) = default;
  };
  // What the whole lines read so far say, the log's end as far as they go, and the folder its head
  // names (once the log is long enough for the head to matter and to stay as it is).
  struct Entry {
    Version version;
    int64_t parsedTo = 0;
    std::optional<std::string> cwd;
    int64_t cwdAt = 0;
    std::optional<CodexSessions::Turn> turn;
    int64_t turnAt = 0;
    std::optional<std::optional<std::string>> head;
    std::optional<AgentEvent> event;
    uint64_t pass = 0;
  };

  std::optional<AgentEvent> read(const std::string& log);
  // Folds the whole lines of `bytes`, which start at offset `from`, into the entry.
  static void fold(Entry& entry, std::string_view bytes, int64_t from);
  // The log's event as CodexSessions reads it at `size` bytes, from the entry and the unfinished
  // last line `rest`.
  static std::optional<AgentEvent> answer(Entry& entry, int fd, std::string_view rest);

  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  Reads reads_;
  uint64_t pass_ = 0;
};

}  // namespace tarnwick
