// The feed's reading: the three pages of a transcript (the newest, after a cursor, before one), the
// Cursor chats' pages, and what the newest page and the command traces keep between reads.
#include "chats/FeedCache.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>

#include "base/Actor.hpp"
#include "base/UniqueFd.hpp"
#include "platform/FileTree.hpp"
#include "transcripts/RecordFields.hpp"
#include "transcripts/TranscriptFiles.hpp"
#include "transcripts/TranscriptLines.hpp"

namespace tarnwick {

namespace {

// The first window from the end, and the widest (the windows double in between).
constexpr int64_t kFirstTailWindow = 4'194'304;
constexpr int64_t kWidestWindow = 134'217'728;
// More appended than this since the last read and the end is read afresh in windows.
constexpr int64_t kAppendedMost = 67'108'864;
// Bytes are read and parsed in pieces of this size.
constexpr int64_t kPiece = 1'048'576;
constexpr size_t kHeldRecords = 1'500;
// A page holds at least the newest 80 records and at most 600; a page after a cursor, 80.
constexpr size_t kPageLeast = 80;
constexpr size_t kPageMost = 600;
constexpr size_t kAfterPage = 80;
constexpr size_t kFeedFiles = 12;
constexpr size_t kCursorAfterRows = 200;
// Finished traces kept for unchanged transcripts.
constexpr size_t kTracesKept = 32;

// Just after the first and after the last line feed of a read (none when it held none).
struct LineEnds {
  std::optional<int64_t> first, last;
};

// Calls `each(offset, line)` for every complete line of the bytes [from, to) that may hold a record,
// taken as one read that starts at `from` (its first line starts there, whatever comes before it), in
// file order. Empty lines, lines whose first byte after JSON white space is not "{" (no object: the
// cut end of a line that starts before `from`, say) and an unterminated last line are passed over.
// The bytes are read in pieces; a line longer than a piece is gathered across them, unless it is
// already known to hold no object. `each` answers false to stop. A file that ends early or cannot
// be read simply gives fewer lines.
template <class Each>
LineEnds eachLine(const std::filesystem::path& file, int64_t from, int64_t to, Each&& each) {
  LineEnds ends;
  std::string carry;  // the start of a line that ends in a later piece
  // Whether the line's first byte after a byte order mark and white space is known, and is "{".
  bool decided = false, object = false;
  size_t markSeen = 0;  // bytes of a byte order mark at the line's start (the parser skips one)
  auto look = [&](std::string_view bytes) {
    static constexpr std::string_view kMark = "\xEF\xBB\xBF";
    size_t i = 0;
    while (!decided && markSeen < kMark.size() && i < bytes.size()) {
      if (bytes[i] == kMark[markSeen]) {
        ++markSeen;
        ++i;
      } else if (markSeen > 0) {
        decided = true;  // a cut mark: no object
      } else {
        markSeen = kMark.size();
      }
    }
    for (; i < bytes.size() && !decided; ++i) {
      const char c = bytes[i];
      if (c == ' ' || c == '\t' || c == '\r') continue;
      decided = true;
      object = c == '{';
    }
  };
  int64_t lineAt = from;
  auto opened = platform::openRegular(file);
  if (!opened) return ends;
  const UniqueFd fd = std::move(opened->fd);
  // One buffer for every piece, never cleared: fresh memory for each piece cost more than the read.
  auto buffer = std::make_unique_for_overwrite<char[]>(static_cast<size_t>(kPiece));
  for (int64_t at = from; at < to;) {
    const int64_t want = std::min(kPiece, to - at);
    ssize_t got = ::pread(fd.get(), buffer.get(), static_cast<size_t>(want), static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    const std::string_view piece(buffer.get(), static_cast<size_t>(got));
    size_t pos = 0;
    while (pos < piece.size()) {
      const void* found = std::memchr(piece.data() + pos, '\n', piece.size() - pos);
      const size_t nl = found ? static_cast<size_t>(static_cast<const char*>(found) - piece.data()) : piece.size();
      const std::string_view part = piece.substr(pos, nl - pos);
      look(part);
      if (!found) {
        if (!decided || object) carry.append(part);
        break;
      }
      const int64_t next = at + static_cast<int64_t>(nl) + 1;
      if (!ends.first) ends.first = next;
      ends.last = next;
      bool more = true;
      if (object) {
        std::string_view line = part;
        if (!carry.empty()) {
          carry.append(part);
          line = carry;
        }
        more = each(lineAt, line);
      }
      carry.clear();
      decided = object = false;
      markSeen = 0;
      lineAt = next;
      pos = nl + 1;
      if (!more) return ends;
    }
    at += static_cast<int64_t>(piece.size());
  }
  return ends;
}

bool holdsPrompt(const std::vector<FeedEntry>& lines) {
  return std::any_of(lines.begin(), lines.end(), [](const FeedEntry& e) { return e.kind == FeedEntry::Kind::you; });
}

}  // namespace

// The records of a stretch of a transcript, in file order, as far as a page is built from them: how
// many there are, the first two offsets, the prompts (how many, and the offsets of the last two),
// the newest 1,500 records with the lines of the newest 600, and the preview keys of the replies at
// or after `ackFrom` (a running headless turn's start).
struct FeedCache::Stretch {
  Agent agent = Agent::claude;
  std::optional<int64_t> ackFrom;
  int64_t count = 0;
  std::optional<int64_t> first, second;
  int64_t prompts = 0;
  std::vector<int64_t> lastPrompts;
  std::deque<HeldRecord> tail;
  std::map<int64_t, Lines> lines;
  std::map<int64_t, std::vector<std::string>> acks;

  // One line of the transcript as a record: nothing when it is no JSON object. Its lines come from
  // `memo` when it has them; `withLines` false leaves them out (only the held part is wanted).
  static std::optional<std::pair<HeldRecord, Lines>> parse(Agent agent, std::string_view line, int64_t offset,
                                                           const std::map<int64_t, Lines>* memo,
                                                           bool withLines = true) {
    auto value = json::tryParse(line);
    if (!value || !value->is_object()) return std::nullopt;
    std::pair<HeldRecord, Lines> out;
    HeldRecord& held = out.first;
    held.offset = offset;
    if (withLines) {
      auto known = memo ? memo->find(offset) : std::map<int64_t, Lines>::const_iterator();
      out.second = memo && known != memo->end() ? known->second : transcriptLines::entries(agent, *value, offset);
      held.prompt = holdsPrompt(out.second);
    }
    if (agent == Agent::claude && fields::textIs(*value, "type", "assistant")) {
      const json::Value* message = fields::objectOf(*value, "message");
      const std::string* id = message ? fields::textOf(*message, "id") : nullptr;
      const json::Value* content = message ? fields::member(*message, "content") : nullptr;
      if (id && content && content->is_array()) {
        for (size_t i = 0; i < content->size(); ++i)
          if (fields::textIs((*content)[i], "type", "text")) held.textItems.push_back(static_cast<uint32_t>(i));
        if (!held.textItems.empty()) held.messageID = *id;
      }
    }
    return out;
  }

  static std::vector<std::string> ackKeys(const HeldRecord& held) {
    std::vector<std::string> keys;
    for (uint32_t i : held.textItems) keys.push_back(held.messageID + ":" + std::to_string(i));
    return keys;
  }

  void note(const HeldRecord& held) {
    if (ackFrom && held.offset >= *ackFrom && !held.textItems.empty()) acks[held.offset] = ackKeys(held);
  }

  // A record kept from the last read, whose lines are carried over separately.
  void resume(HeldRecord&& held) {
    ++count;
    if (!first)
      first = held.offset;
    else if (!second)
      second = held.offset;
    if (held.prompt) {
      ++prompts;
      lastPrompts.push_back(held.offset);
      if (lastPrompts.size() > 2) lastPrompts.erase(lastPrompts.begin());
    }
    note(held);
    tail.push_back(std::move(held));
  }

  void add(HeldRecord held, Lines entries) {
    lines[held.offset] = std::move(entries);
    resume(std::move(held));
    if (tail.size() > kHeldRecords) tail.pop_front();
    if (tail.size() > kPageMost) lines.erase(tail[tail.size() - kPageMost - 1].offset);
  }

  // Forgets the record at `offset` when it is the first one: the stretch is about to be joined to
  // earlier bytes that hold its whole line again.
  void dropFirstAt(int64_t offset) {
    if (first != offset) return;
    --count;
    first = second;
    second.reset();
    if (auto p = std::find(lastPrompts.begin(), lastPrompts.end(), offset); p != lastPrompts.end()) {
      lastPrompts.erase(p);
      --prompts;
    }
    if (!tail.empty() && tail.front().offset == offset) tail.pop_front();
    lines.erase(offset);
    acks.erase(offset);
  }

  // The records of `earlier` (which all come before this stretch's) followed by this stretch's.
  void prepend(Stretch&& earlier) {
    count += earlier.count;
    std::vector<int64_t> starts;
    for (const auto& o : {earlier.first, earlier.second, first, second})
      if (o) starts.push_back(*o);
    first = starts.size() > 0 ? std::optional(starts[0]) : std::nullopt;
    second = starts.size() > 1 ? std::optional(starts[1]) : std::nullopt;
    prompts += earlier.prompts;
    std::vector<int64_t> joined = std::move(earlier.lastPrompts);
    joined.insert(joined.end(), lastPrompts.begin(), lastPrompts.end());
    if (joined.size() > 2) joined.erase(joined.begin(), joined.end() - 2);
    lastPrompts = std::move(joined);
    while (tail.size() < kHeldRecords && !earlier.tail.empty()) {
      tail.push_front(std::move(earlier.tail.back()));
      earlier.tail.pop_back();
    }
    lines.merge(earlier.lines);
    if (tail.size() > kPageMost) lines.erase(lines.begin(), lines.lower_bound(tail[tail.size() - kPageMost].offset));
    acks.merge(earlier.acks);
  }
};

FeedCache::FeedCache(const Actor& actor) : actor_(actor) {}

FeedCache::~FeedCache() = default;

// --- the three pages -----------------------------------------------------------------------------

FeedCache::Page FeedCache::newest(Agent agent, const Path& url, int64_t size, std::optional<int64_t> ackFrom) {
  TARNWICK_ASSERT_ON_STRAND(actor_);
  const Memo* memo = memoOf(url, size);
  auto known = opened_.find(url);
  // Only what was appended since the last read is parsed, unless that is too much.
  const bool appended = memo && size - known->second.consumed <= kAppendedMost;
  Stretch hand = appended ? appendedTo(known, agent, url, size, ackFrom) : fromEnd(agent, url, size, memo, ackFrom);
  Page page = lastPage(hand);
  keep(url, size, appended, hand);
  return page;
}

FeedCache::Page FeedCache::after(Agent agent, const Path& url, int64_t size, int64_t cursor,
                                 std::optional<int64_t> ackFrom) {
  TARNWICK_ASSERT_ON_STRAND(actor_);
  const Memo* memo = memoOf(url, size);
  Stretch hand;
  hand.agent = agent;
  hand.ackFrom = ackFrom;
  Page page;
  Memo lines;
  // The records after the cursor: the first 80 make the page. The rest matter only to a Claude
  // chat's streamed previews, so the read stops there otherwise.
  const int64_t to = cursor + std::min(size - cursor, kWidestWindow);
  eachLine(url, cursor, to, [&](int64_t at, std::string_view line) {
    if (at <= cursor) return true;
    if (page.offsets.size() < kAfterPage) {
      if (auto r = Stretch::parse(agent, line, at, memo)) {
        hand.note(r->first);
        page.offsets.push_back(at);
        lines[at] = std::move(r->second);
      }
      return page.offsets.size() < kAfterPage || hand.ackFrom.has_value();
    }
    if (auto r = Stretch::parse(agent, line, at, nullptr, false)) hand.note(r->first);
    return true;
  });
  for (int64_t offset : page.offsets) {
    auto it = lines.find(offset);
    if (it == lines.end()) continue;
    page.entries.insert(page.entries.end(), it->second.begin(), it->second.end());
  }
  page.acks = std::move(hand.acks);
  return page;
}

FeedCache::Page FeedCache::before(Agent agent, const Path& url, int64_t size, int64_t end,
                                  std::optional<int64_t> ackFrom) {
  TARNWICK_ASSERT_ON_STRAND(actor_);
  Stretch hand = fromEnd(agent, url, end, memoOf(url, size), ackFrom);
  return lastPage(hand);
}

// --- the steps they share ------------------------------------------------------------------------

const FeedCache::Memo* FeedCache::memoOf(const Path& url, int64_t size) const {
  auto known = opened_.find(url);
  return known != opened_.end() && known->second.consumed <= size ? &known->second.lines : nullptr;
}

FeedCache::Stretch FeedCache::appendedTo(std::map<Path, Opened>::iterator known, Agent agent, const Path& url,
                                         int64_t size, std::optional<int64_t> ackFrom) {
  Stretch hand;
  hand.agent = agent;
  hand.ackFrom = ackFrom;
  // The held records come first.
  Opened& opened = known->second;
  for (auto& held : opened.held) hand.resume(std::move(held));
  hand.lines = std::move(opened.lines);
  opened.held.clear();
  opened.lines.clear();
  LineEnds ends;
  try {
    ends = eachLine(url, opened.consumed, size, [&](int64_t at, std::string_view line) {
      if (auto r = Stretch::parse(agent, line, at, nullptr)) hand.add(std::move(r->first), std::move(r->second));
      return true;
    });
  } catch (...) {
    // What was kept is in hand now: the next read starts afresh rather than from nothing.
    opened_.erase(known);
    throw;
  }
  // A half-written last line is read again next time, from its start.
  if (ends.last) opened.consumed = *ends.last;
  return hand;
}

FeedCache::Stretch FeedCache::fromEnd(Agent agent, const Path& url, int64_t end, const Memo* memo,
                                      std::optional<int64_t> ackFrom) {
  Stretch hand;
  hand.agent = agent;
  hand.ackFrom = ackFrom;
  // Windows from the end, each twice as wide as the one before, until one holds two prompts. A
  // wider window parses only the bytes the narrower one did not hold (and the line it cut).
  int64_t width = kFirstTailWindow;
  int64_t start = end;
  std::optional<int64_t> firstLineEnd;
  bool first = true;
  for (;;) {
    const int64_t from = std::max<int64_t>(0, end - width);
    const int64_t to = first || !firstLineEnd ? end : *firstLineEnd;
    Stretch earlier;
    earlier.agent = agent;
    earlier.ackFrom = hand.ackFrom;
    auto ends = eachLine(url, from, to, [&](int64_t at, std::string_view line) {
      if (auto r = Stretch::parse(agent, line, at, memo)) earlier.add(std::move(r->first), std::move(r->second));
      return true;
    });
    if (first || !firstLineEnd) {
      hand = std::move(earlier);
    } else {
      hand.dropFirstAt(start);
      hand.prepend(std::move(earlier));
    }
    firstLineEnd = ends.first;
    start = from;
    first = false;
    if (start == 0 || width >= kWidestWindow) break;
    if (hand.prompts >= 2) break;
    width *= 2;
  }
  return hand;
}

FeedCache::Page FeedCache::lastPage(Stretch& hand) {
  // The page opens at the second-to-last prompt, holds at least the newest 80 records and at most
  // the newest 600 (all within the tail).
  Page page;
  const size_t newest = std::min(hand.tail.size(), kPageMost);
  size_t length = std::min(hand.tail.size(), kPageLeast);
  if (!hand.lastPrompts.empty()) {
    const int64_t opening = hand.lastPrompts.front();
    size_t fromOpening = 0;
    for (size_t k = hand.tail.size() - newest; k < hand.tail.size(); ++k)
      if (hand.tail[k].offset >= opening) ++fromOpening;
    length = std::max(length, fromOpening);
  }
  for (size_t k = hand.tail.size() - length; k < hand.tail.size(); ++k) page.offsets.push_back(hand.tail[k].offset);
  for (int64_t offset : page.offsets) {
    auto it = hand.lines.find(offset);
    if (it == hand.lines.end()) continue;
    page.entries.insert(page.entries.end(), it->second.begin(), it->second.end());
  }
  page.records = hand.count;
  page.first = hand.first;
  page.prompts = hand.prompts;
  page.acks = std::move(hand.acks);
  return page;
}

void FeedCache::keep(const Path& url, int64_t size, bool appended, Stretch& hand) {
  Opened& opened = opened_[url];
  if (!appended) opened.consumed = transcriptFiles::lastLineEnd(url, size);
  opened.held.assign(std::make_move_iterator(hand.tail.begin()), std::make_move_iterator(hand.tail.end()));
  hand.tail.clear();
  opened.lines = std::move(hand.lines);
  opened.used = ++feedReads_;
  if (opened_.size() > kFeedFiles) {
    // The file read longest ago makes room.
    auto oldest = opened_.end();
    for (auto it = opened_.begin(); it != opened_.end(); ++it)
      if (it->first != url && (oldest == opened_.end() || it->second.used < oldest->second.used)) oldest = it;
    if (oldest != opened_.end()) opened_.erase(oldest);
  }
}

// --- Cursor chats --------------------------------------------------------------------------------

SessionFeed FeedCache::cursorPage(const CursorChats::Chat& chat, std::optional<int64_t> after,
                                  std::optional<int64_t> before) {
  const auto rows = CursorChats::messages(chat, after, before);
  size_t from = 0;
  size_t to = after ? std::min(rows.size(), kCursorAfterRows) : rows.size();
  std::vector<Lines> lines;
  lines.reserve(to);
  for (size_t k = 0; k < to; ++k) lines.push_back(CursorChats::entries(rows[k]));
  if (!after) {
    // From the second-to-last prompt row (or the only one) to the last row, however long.
    std::vector<size_t> prompts;
    for (size_t k = 0; k < lines.size(); ++k)
      if (holdsPrompt(lines[k])) prompts.push_back(k);
    if (prompts.size() >= 2)
      from = prompts[prompts.size() - 2];
    else if (prompts.size() == 1)
      from = prompts[0];
    else
      from = rows.size() > kPageLeast ? rows.size() - kPageLeast : 0;
  }
  SessionFeed feed;
  for (size_t k = from; k < to; ++k) feed.entries.insert(feed.entries.end(), lines[k].begin(), lines[k].end());
  if (!after && from < to) {
    if (!CursorChats::messages(chat, std::nullopt, rows[from].first).empty()) feed.earlierCursor = rows[from].first;
  }
  // After a cursor, a page that holds only the first 200 newer rows continues after the last of them.
  if (!rows.empty())
    feed.nextCursor = after ? rows[to - 1].first : rows.back().first;
  else
    feed.nextCursor = after;
  return feed;
}

// --- command traces ------------------------------------------------------------------------------

std::string FeedCache::traceKey(Agent agent, const std::string& id, int64_t offset, int64_t part) {
  std::string key = chatKey(agent, id);
  key.append("|").append(std::to_string(offset)).append("|").append(std::to_string(part));
  return key;
}

std::optional<CommandTrace> FeedCache::trace(const std::string& key, const LogVersion& version) const {
  TARNWICK_ASSERT_ON_STRAND(actor_);
  if (auto it = commandTraces_.find(key); it != commandTraces_.end() && it->second.first == version)
    return it->second.second;
  return std::nullopt;
}

void FeedCache::keepTrace(const std::string& key, const LogVersion& version, const CommandTrace& trace) {
  TARNWICK_ASSERT_ON_STRAND(actor_);
  if (commandTraces_.size() >= kTracesKept && !commandTraces_.contains(key))
    commandTraces_.erase(commandTraces_.begin());
  commandTraces_[key] = {version, trace};
}

}  // namespace tarnwick
