#pragma once
// The chat service's room that reads the pages of a chat's feed and keeps what a later read reuses:
// the records parsed from the newest end of each open transcript (at most 12 files), and the
// finished command traces of unchanged transcripts. It runs on the Sessions strand and keeps no
// strand of its own; Sessions adds to a page what the other rooms know of the chat.
//
// Memory: a transcript may be hundreds of megabytes with inline images, and twelve chats may be
// open at once. So a read is parsed line by line in pieces, each record's JSON is dropped as soon as
// its lines are made, and what stays of a record is its offset, whether the developer spoke in it
// and what a preview needs of it; only the lines of the newest 600 records (all a later page can
// show of them) are kept.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "chats/CursorChats.hpp"
#include "transcripts/ChatRecords.hpp"

namespace tarnwick {

class Actor;

class FeedCache {
 public:
  using Path = std::filesystem::path;
  explicit FeedCache(const Actor& actor);
  ~FeedCache();
  FeedCache(const FeedCache&) = delete;
  FeedCache& operator=(const FeedCache&) = delete;

  // One page of a transcript: its records' offsets in order and their lines, what was read around it
  // (how many records, the first one's offset, how many prompts), and the preview keys of the replies
  // read at or after the given `ackFrom` (a running headless turn's start), by record offset.
  struct Page {
    std::vector<int64_t> offsets;
    std::vector<FeedEntry> entries;
    int64_t records = 0;
    std::optional<int64_t> first;
    int64_t prompts = 0;
    std::map<int64_t, std::vector<std::string>> acks;
  };
  // The three readings of a transcript of `size` bytes (its cursors already checked against it).
  // The newest page, from the developer's second-to-last prompt on (at least the last 80 records, at
  // most 600): a transcript read before costs only the bytes appended since (up to 64 MiB),
  // otherwise windows of 4 MiB doubling up to 128 MiB are read from the end until one holds two
  // prompts; what it read is kept for the next time.
  Page newest(Agent agent, const Path& url, int64_t size, std::optional<int64_t> ackFrom);
  // The first 80 records after the offset `after`.
  Page after(Agent agent, const Path& url, int64_t size, int64_t after, std::optional<int64_t> ackFrom);
  // The newest page of the records that end before the offset `end`.
  Page before(Agent agent, const Path& url, int64_t size, int64_t end, std::optional<int64_t> ackFrom);

  // A page of a Cursor chat, whose cursors are the row ids of its message store: its entries and
  // cursors (the rest of the feed is left empty).
  static SessionFeed cursorPage(const CursorChats::Chat& chat, std::optional<int64_t> after,
                                std::optional<int64_t> before);

  // The finished command trace of one tool call, kept while its transcript stays at `version`.
  static std::string traceKey(Agent agent, const std::string& id, int64_t offset, int64_t part);
  std::optional<CommandTrace> trace(const std::string& key, const LogVersion& version) const;
  void keepTrace(const std::string& key, const LogVersion& version, const CommandTrace& trace);

 private:
  // The lines of each record, by offset.
  using Lines = std::vector<FeedEntry>;
  using Memo = std::map<int64_t, Lines>;
  // What the feed keeps of one record once its line is parsed: its offset, whether the developer
  // spoke in it, and for a Claude reply its message id with the positions of its text items (a
  // preview reply with that id and position is in the transcript).
  struct HeldRecord {
    int64_t offset = 0;
    bool prompt = false;
    std::string messageID;
    std::vector<uint32_t> textItems;
  };
  // What the feed keeps of a transcript it has read without cursors: the offset just after the last
  // line it parsed, its newest records (at most 1,500), the lines of the newest 600 of them (all a
  // later page can show of them) and when it was last read (the file read longest ago makes room).
  struct Opened {
    int64_t consumed = 0;
    std::vector<HeldRecord> held;
    Memo lines;
    uint64_t used = 0;
  };
  // The records of a stretch of a transcript as a page is built from them.
  struct Stretch;
  // The lines a read may reuse: those kept for `url` while the file is not shorter than the bytes
  // parsed then (in a shorter file, the same offsets start other records).
  const Memo* memoOf(const Path& url, int64_t size) const;
  // The kept records of `opened` followed by those appended after them up to `size`.
  Stretch appendedTo(std::map<Path, Opened>::iterator opened, Agent agent, const Path& url, int64_t size,
                     std::optional<int64_t> ackFrom);
  // Windows from `end` backwards until one holds two prompts.
  static Stretch fromEnd(Agent agent, const Path& url, int64_t end, const Memo* memo, std::optional<int64_t> ackFrom);
  // The page a stretch read back from its end shows.
  static Page lastPage(Stretch& stretch);
  // Keeps what the newest page read of `url`; the file read longest ago makes room.
  void keep(const Path& url, int64_t size, bool appended, Stretch& stretch);

  const Actor& actor_;
  // Transcript path to what was parsed and the lines of its newest records (at most 12 files).
  std::map<Path, Opened> opened_;
  uint64_t feedReads_ = 0;
  // "<agent>|<id>|<offset>|<part>" to (the transcript's version when scanned, the finished trace).
  std::map<std::string, std::pair<LogVersion, CommandTrace>> commandTraces_;
};

}  // namespace tarnwick
