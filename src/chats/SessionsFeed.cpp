// One chat's feed: the page of lines the phone shows, read from the end of the transcript (or only
// from what the agent appended since the last read), the previews of a headless run that is still
// streaming, and what the chat's live terminal shows.
//
// Memory: a transcript may be hundreds of megabytes with inline images, and twelve chats may be
// open at once. So a read is parsed line by line in pieces, each record's JSON is dropped as soon as
// its lines are made, and what stays of a record is its offset, whether the developer spoke in it
// and what a preview needs of it; only the lines of the newest 600 records (all a later page can
// show of them) are kept.
#include <fcntl.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>

#include "base/Text.hpp"
#include "base/UniqueFd.hpp"
#include "chats/RecordFields.hpp"
#include "chats/RunTable.hpp"
#include "chats/Sessions.hpp"
#include "core/ServiceError.hpp"
#include "platform/FileTree.hpp"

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
// Replies already in the transcript: the first 1,024 characters of the newest 64.
constexpr size_t kPersistedCut = 1'024;
constexpr size_t kPersistedKept = 64;
// The recent chats live terminals are matched among.
constexpr double kLiveMatchWithin = 86'400;
constexpr size_t kRecentLimit = 40;
constexpr double kRecentSeconds = 10;
constexpr size_t kCursorAfterRows = 200;
// A terminal's reply: its first 48 letters and digits find it among the saved replies' first 400
// characters; it needs at least 8 to say anything, and its id carries the first 24.
constexpr size_t kReplyKey = 48;
constexpr size_t kReplyKeyLeast = 8;
constexpr size_t kReplyLook = 400;
constexpr size_t kReplyID = 24;

using Lines = std::vector<FeedEntry>;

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
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return ends;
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

bool holdsPrompt(const Lines& lines) {
  return std::any_of(lines.begin(), lines.end(), [](const FeedEntry& e) { return e.kind == FeedEntry::Kind::you; });
}

// Whether `s` starts with `p` character by character: a byte prefix that does not end inside one of
// `s`'s characters (a letter and the accent after it are one).
bool hasPrefix(std::string_view s, std::string_view p) {
  if (!s.starts_with(p)) return false;
  if (p.empty() || p.size() == s.size()) return true;
  return text::prefix(s, text::graphemeCount(p)).size() == p.size();
}

// Lower case, and only the Unicode letters and decimal digits (with the marks that belong to a kept
// letter).
std::string normalForm(std::string_view s) {
  const std::string lowered = text::lower(s);
  std::string out;
  bool kept = false;
  for (size_t i = 0; i < lowered.size();) {
    const size_t start = i;
    const auto c = static_cast<UChar32>(text::nextCodePoint(lowered, i));
    const uint32_t category = U_GET_GC_MASK(c);
    if ((category & U_GC_L_MASK) || u_charType(c) == U_DECIMAL_DIGIT_NUMBER) {
      kept = true;
    } else if (!(kept && (category & U_GC_M_MASK))) {
      kept = false;
      continue;
    }
    out.append(lowered, start, i - start);
  }
  return out;
}

// A forked chat's page shows its parent's lines with their offsets lowered, the images' ids too.
void lowerForParent(FeedEntry& e) {
  e.n -= Sessions::kForkShift;
  for (auto& image : e.images) {
    const size_t slash = image.id.find('/');
    if (slash == std::string::npos) continue;
    int64_t offset = 0;
    try {
      offset = std::stoll(image.id.substr(0, slash));
    } catch (const std::exception&) {
      continue;
    }
    image.id = std::to_string(offset - Sessions::kForkShift) + image.id.substr(slash);
  }
}

}  // namespace

// The records of a stretch of a transcript, in file order, as far as a page is built from them: how
// many there are, the first two offsets, the prompts (how many, and the offsets of the last two),
// the newest 1,500 records with the lines of the newest 600, and the preview keys of the replies at
// or after `ackFrom` (a running headless turn's start).
struct Sessions::Stretch {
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
      out.second = memo && known != memo->end() ? known->second : Sessions::entries(agent, *value, offset);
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

  void add(HeldRecord held, Lines entries) {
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
    lines[held.offset] = std::move(entries);
    tail.push_back(std::move(held));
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

// --- public operations ------------------------------------------------------------------------------

asio::awaitable<SessionFeed> Sessions::feed(Agent agent, std::string id, std::optional<int64_t> after,
                                            std::optional<int64_t> before, Date now) {
  return onStrand(feedBody(agent, std::move(id), after, before, now));
}

asio::awaitable<SessionFeed> Sessions::feedBody(Agent agent, std::string id, std::optional<int64_t> after,
                                                std::optional<int64_t> before, Date now) {
  co_return feedHere(agent, id, after, before, now, true);
}

asio::awaitable<SessionFeed> Sessions::cursorFeed(std::string id, std::optional<int64_t> after,
                                                  std::optional<int64_t> before, Date now) {
  return onStrand(cursorFeedBody(std::move(id), after, before, now));
}

asio::awaitable<SessionFeed> Sessions::cursorFeedBody(std::string id, std::optional<int64_t> after,
                                                      std::optional<int64_t> before, Date now) {
  co_return cursorFeedHere(id, after, before, now);
}

asio::awaitable<std::optional<StreamedReply>> Sessions::liveReply(SessionSummary chat, std::vector<FeedEntry> saved) {
  return onStrand(liveReplyBody(std::move(chat), std::move(saved)));
}

asio::awaitable<std::optional<StreamedReply>> Sessions::liveReplyBody(SessionSummary chat,
                                                                      std::vector<FeedEntry> saved) {
  co_return liveReplyHere(chat, saved);
}

asio::awaitable<std::optional<ScreenPrompt>> Sessions::screenPrompt(SessionSummary chat) {
  return onStrand(screenPromptBody(std::move(chat)));
}

asio::awaitable<std::optional<ScreenPrompt>> Sessions::screenPromptBody(SessionSummary chat) {
  co_return screenPromptHere(chat);
}

asio::awaitable<std::vector<SessionSummary>> Sessions::recentForLive() { return onStrand(recentForLiveBody()); }

asio::awaitable<std::vector<SessionSummary>> Sessions::recentForLiveBody() { co_return recentForLiveHere(); }

// --- pure rules ------------------------------------------------------------------------------------

std::optional<StreamedReply> Sessions::unsaved(std::string_view text, const std::vector<FeedEntry>& among) {
  const std::string key = text::prefix(normalForm(text), kReplyKey);
  if (text::graphemeCount(key) < kReplyKeyLeast) return std::nullopt;
  size_t from = 0;
  for (size_t i = among.size(); i-- > 0;) {
    if (among[i].kind == FeedEntry::Kind::you) {
      from = i;
      break;
    }
  }
  for (size_t i = from; i < among.size(); ++i) {
    if (among[i].kind != FeedEntry::Kind::said) continue;
    if (hasPrefix(normalForm(text::prefix(among[i].text, kReplyLook)), key)) return std::nullopt;
  }
  return StreamedReply{"screen-" + text::prefix(key, kReplyID), std::string(text)};
}

std::vector<StreamedReply> Sessions::distinctReplies(const std::vector<StreamedReply>& replies) {
  std::vector<StreamedReply> out;
  for (size_t i = 0; i < replies.size(); ++i) {
    const std::string& mine = replies[i].text;
    bool covered = false;
    for (size_t j = 0; j < replies.size() && !covered; ++j) {
      if (j == i || !hasPrefix(replies[j].text, mine)) continue;
      // A longer reply continues this one; an equal one earlier in the list is its first occurrence.
      covered = replies[j].text.size() > mine.size() || j < i;
    }
    if (!covered) out.push_back(replies[i]);
  }
  return out;
}

// --- on the strand ---------------------------------------------------------------------------------

SessionFeed Sessions::feedHere(Agent agent, const std::string& id, std::optional<int64_t> after,
                               std::optional<int64_t> before, Date now, bool parentPage) {
  TARNWICK_ASSERT_ON_STRAND(*this);
  if (after && before) throw ServiceError::badRequest();
  if (agent == Agent::cursor) return cursorFeedHere(id, after, before, now);
  if (agent == Agent::script) return custom_->feed(id, after);
  const auto url = fileHere(agent, id);
  if (!url) throw ServiceError::notFound();
  auto summary = summaryHere(agent, *url);
  if (!summary) throw ServiceError::notFound();
  const auto attributes = platform::attributesOf(*url, true);
  const int64_t size = attributes ? attributes->size : 0;
  const int64_t end = !before || *before > size ? size : *before;
  if (end < 0 || (after && (*after < 0 || *after > size))) throw ServiceError::badRequest();

  const std::string key = chatKey(agent, id);
  Stretch hand;
  hand.agent = agent;
  if (auto p = runs_->previewOf(key); agent == Agent::claude && p) hand.ackFrom = p->start;

  const bool noCursor = !after && !before;
  auto known = opened_.find(*url);
  // What was parsed before holds only while the file is not shorter than the bytes parsed then: in a
  // shorter file, the same offsets start other records.
  const bool trusted = known != opened_.end() && known->second.consumed <= size;
  const std::map<int64_t, Lines>* memo = trusted ? &known->second.lines : nullptr;
  bool appended = false;
  std::vector<int64_t> page;            // offsets, in order
  std::map<int64_t, Lines> afterLines;  // the lines of a page after a cursor

  if (noCursor && trusted && size - known->second.consumed <= kAppendedMost) {
    // Only what was appended since the last read is parsed; the held records come first.
    appended = true;
    Opened& opened = known->second;
    for (auto& held : opened.held) {
      ++hand.count;
      if (!hand.first)
        hand.first = held.offset;
      else if (!hand.second)
        hand.second = held.offset;
      if (held.prompt) {
        ++hand.prompts;
        hand.lastPrompts.push_back(held.offset);
        if (hand.lastPrompts.size() > 2) hand.lastPrompts.erase(hand.lastPrompts.begin());
      }
      hand.note(held);
      hand.tail.push_back(std::move(held));
    }
    hand.lines = std::move(opened.lines);
    opened.held.clear();
    opened.lines.clear();
    LineEnds ends;
    try {
      ends = eachLine(*url, opened.consumed, size, [&](int64_t at, std::string_view line) {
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
  } else if (!after) {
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
      auto ends = eachLine(*url, from, to, [&](int64_t at, std::string_view line) {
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
  } else {
    // The records after the cursor: the first 80 make the page. The rest matter only to a Claude
    // chat's streamed previews, so the read stops there otherwise.
    const int64_t to = *after + std::min(end - *after, kWidestWindow);
    eachLine(*url, *after, to, [&](int64_t at, std::string_view line) {
      if (at <= *after) return true;
      if (page.size() < kAfterPage) {
        if (auto r = Stretch::parse(agent, line, at, memo)) {
          hand.note(r->first);
          page.push_back(at);
          afterLines[at] = std::move(r->second);
        }
        return page.size() < kAfterPage || hand.ackFrom.has_value();
      }
      if (auto r = Stretch::parse(agent, line, at, nullptr, false)) hand.note(r->first);
      return true;
    });
  }

  if (!after) {
    // The page opens at the second-to-last prompt, holds at least the newest 80 records and at most
    // the newest 600 (all within the tail).
    const size_t newest = std::min(hand.tail.size(), kPageMost);
    size_t length = std::min(hand.tail.size(), kPageLeast);
    if (!hand.lastPrompts.empty()) {
      const int64_t opening = hand.lastPrompts.front();
      size_t fromOpening = 0;
      for (size_t k = hand.tail.size() - newest; k < hand.tail.size(); ++k)
        if (hand.tail[k].offset >= opening) ++fromOpening;
      length = std::max(length, fromOpening);
    }
    for (size_t k = hand.tail.size() - length; k < hand.tail.size(); ++k) page.push_back(hand.tail[k].offset);
  }
  const std::map<int64_t, Lines>& pageLines = after ? afterLines : hand.lines;
  std::vector<FeedEntry> own;
  for (int64_t offset : page) {
    auto it = pageLines.find(offset);
    if (it == pageLines.end()) continue;
    own.insert(own.end(), it->second.begin(), it->second.end());
  }

  if (noCursor) {
    Opened& opened = opened_[*url];
    if (!appended) opened.consumed = lastLineEnd(*url, size);
    opened.held.assign(std::make_move_iterator(hand.tail.begin()), std::make_move_iterator(hand.tail.end()));
    hand.tail.clear();
    opened.lines = std::move(hand.lines);
    opened.used = ++feedReads_;
    if (opened_.size() > kFeedFiles) {
      // The file read longest ago makes room.
      auto oldest = opened_.end();
      for (auto it = opened_.begin(); it != opened_.end(); ++it)
        if (it->first != *url && (oldest == opened_.end() || it->second.used < oldest->second.used)) oldest = it;
      if (oldest != opened_.end()) opened_.erase(oldest);
    }
  }

  // A forked Codex chat that holds fewer than two prompts of its own shows its parent's page first.
  // Only one level: the parent's page never shows its own parent, so rollouts that name each other
  // cannot recurse.
  std::vector<FeedEntry> entries;
  if (agent == Agent::codex && noCursor && parentPage && hand.count > 0 && hand.first == 0 && hand.prompts < 2) {
    if (auto parent = codexForkedFrom(*url); parent && *parent != id) {
      try {
        SessionFeed parentFeed = feedHere(Agent::codex, *parent, std::nullopt, std::nullopt, clock_->now(), false);
        entries = std::move(parentFeed.entries);
        for (auto& e : entries) lowerForParent(e);
      } catch (const std::exception&) {
        entries.clear();
      }
    }
  }
  entries.insert(entries.end(), own.begin(), own.end());

  SessionFeed feed;
  feed.streaming.emplace();
  if (auto p = runs_->previewOf(key)) {
    Preview& preview = *p;
    for (const auto& [offset, keys] : hand.acks) preview.acknowledged.insert(keys.begin(), keys.end());
    for (const FeedEntry& e : own) {
      if (e.kind != FeedEntry::Kind::said || e.n < preview.start) continue;
      std::string cut = text::prefix(e.text, kPersistedCut);
      if (!cut.empty() && std::find(preview.persisted.begin(), preview.persisted.end(), cut) == preview.persisted.end())
        preview.persisted.push_back(std::move(cut));
    }
    if (preview.persisted.size() > kPersistedKept)
      preview.persisted.erase(preview.persisted.begin(),
                              preview.persisted.end() - static_cast<std::ptrdiff_t>(kPersistedKept));
    std::vector<StreamedReply> stay;
    for (const auto& reply : preview.replies) {
      if (reply.text.empty() || preview.acknowledged.contains(reply.id)) continue;
      const bool saved = std::any_of(preview.persisted.begin(), preview.persisted.end(), [&](const std::string& p) {
        return hasPrefix(reply.text, p) || hasPrefix(p, reply.text);
      });
      if (!saved) stay.push_back(reply);
    }
    feed.streaming = distinctReplies(stay);
  }

  feed.sending = runs_->running(key) || workingHere(agent, *url, now);
  summary->working = feed.sending;
  summary->startedByMirrow = startedInBackgroundHere(agent, id);
  feed.session = std::move(*summary);
  feed.entries = std::move(entries);
  if (!page.empty()) {
    feed.nextCursor = page.back();
    if (page.front() >= 1) feed.earlierCursor = page.front();
  } else {
    feed.nextCursor = after;
  }
  if (auto f = runs_->failure(key)) feed.sendError = *f;
  feed.prompt = screenPromptHere(feed.session);
  if (feed.prompt) feed.sending = true;
  if (agent == Agent::claude && feed.sending && feed.streaming->empty() && !feed.prompt && !before) {
    if (auto reply = liveReplyHere(feed.session, own)) feed.streaming = std::vector<StreamedReply>{std::move(*reply)};
  }
  feed.movedTo = movedToHere(agent, id);
  if (agent == Agent::claude) {
    if (auto copies = copiesHere(*url, now)) {
      feed.twoCopies = true;
      feed.copies = std::move(*copies);
    }
  }
  return feed;
}

SessionFeed Sessions::cursorFeedHere(const std::string& id, std::optional<int64_t> after, std::optional<int64_t> before,
                                     Date now) {
  TARNWICK_ASSERT_ON_STRAND(*this);
  if (after && before) throw ServiceError::badRequest();
  auto chat = CursorChats::find(home_, id);
  if (!chat) throw ServiceError::notFound();
  const auto rows = CursorChats::messages(*chat, after, before);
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
    if (!CursorChats::messages(*chat, std::nullopt, rows[from].first).empty()) feed.earlierCursor = rows[from].first;
  }
  // After a cursor, a page that holds only the first 200 newer rows continues after the last of them.
  if (!rows.empty())
    feed.nextCursor = after ? rows[to - 1].first : rows.back().first;
  else
    feed.nextCursor = after;
  feed.session = cursorSummaryHere(*chat, now);
  feed.session.startedByMirrow = startedInBackgroundHere(Agent::cursor, id);
  feed.sending = feed.session.working;
  if (auto f = runs_->failure(chatKey(Agent::cursor, id))) feed.sendError = *f;
  feed.streaming.emplace();
  feed.prompt = screenPromptHere(feed.session);
  if (feed.prompt) feed.sending = true;
  return feed;
}

std::vector<SessionSummary> Sessions::recentForLiveHere() {
  TARNWICK_ASSERT_ON_STRAND(*this);
  const Date now = clock_->now();
  if (liveListCache_ && now.secondsSince(liveListCache_->first) < kRecentSeconds) return liveListCache_->second;
  auto rows = listHere(kLiveMatchWithin, now, kRecentLimit, false);
  liveListCache_.emplace(now, rows);
  return rows;
}

std::optional<LiveRecord> Sessions::feedTerminalHere(const SessionSummary& chat) {
  TARNWICK_ASSERT_ON_STRAND(*this);
  auto running = LiveTerminals::records(home_);
  if (running.empty()) return std::nullopt;
  recentForLiveHere();
  return liveRecordHere(chat, running);
}

std::optional<ScreenPrompt> Sessions::screenPromptHere(const SessionSummary& chat) {
  auto record = feedTerminalHere(chat);
  if (!record) return std::nullopt;
  // Blocking on purpose: the actor waits for the terminal's answer.
  return LiveTerminals::prompt(*record);
}

std::optional<StreamedReply> Sessions::liveReplyHere(const SessionSummary& chat, const std::vector<FeedEntry>& saved) {
  auto record = feedTerminalHere(chat);
  if (!record) return std::nullopt;
  auto reply = LiveTerminals::reply(*record);
  if (!reply) return std::nullopt;
  return unsaved(*reply, saved);
}

}  // namespace tarnwick
