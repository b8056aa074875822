// Chat-list rows: one transcript (or one Cursor chat) to its id, folder, project, title and time of
// last activity, reading as little of the file as possible.
#include <algorithm>

#include "base/Files.hpp"
#include "base/Text.hpp"
#include "chats/RecordFields.hpp"
#include "chats/Sessions.hpp"
#include "core/ProjectName.hpp"

namespace tarnwick {

namespace {

// The first read of a transcript, and the read when no line ends within that (a first record
// carrying a large pasted prompt or image).
constexpr int64_t kHeadBytes = 512 * 1024;
constexpr int64_t kLongHeadBytes = 32 * 1024 * 1024;
// How much of a changed Claude transcript's end is read for titles and the last record time.
constexpr int64_t kTailBytes = 2 * 1024 * 1024;
// How recently a Cursor chat's store must have changed for the chat to count as working.
constexpr double kCursorWritingSeconds = 8;

// The text of the first line of kind `you`.
std::optional<std::string> firstPrompt(const std::vector<FeedEntry>& entries) {
  for (const auto& e : entries)
    if (e.kind == FeedEntry::Kind::you) return e.text;
  return std::nullopt;
}

// The records of the complete lines in at most `max` bytes from `from`. A first line that began
// before `from` is cut, so it is no record.
std::vector<Sessions::Record> recordsFrom(const std::filesystem::path& file, int64_t from, int64_t max) {
  if (from == 0) {
    auto slice = Sessions::read(file, 0, max);
    return Sessions::lines(slice.data, 0);
  }
  // One byte more in front tells whether `from` starts a line.
  auto slice = Sessions::read(file, from - 1, max + 1);
  std::string_view data = slice.data;
  if (data.empty()) return {};
  size_t skip = 1;
  if (data[0] != '\n') {
    size_t nl = data.find('\n');
    if (nl == std::string_view::npos) return {};
    skip = nl + 1;
  }
  return Sessions::lines(data.substr(skip), from - 1 + static_cast<int64_t>(skip));
}

}  // namespace

// --- titles and summaries --------------------------------------------------------------------------

asio::awaitable<std::optional<SessionSummary>> Sessions::summary(Agent agent, Path file) {
  return onStrand(summaryBody(agent, std::move(file)));
}

asio::awaitable<std::optional<SessionSummary>> Sessions::summaryBody(Agent agent, Path file) {
  co_return summaryHere(agent, file);
}

asio::awaitable<SessionSummary> Sessions::cursorSummary(CursorChats::Chat chat, Date now) {
  return onStrand(cursorSummaryBody(std::move(chat), now));
}

asio::awaitable<SessionSummary> Sessions::cursorSummaryBody(CursorChats::Chat chat, Date now) {
  co_return cursorSummaryHere(chat, now);
}

std::optional<std::string> Sessions::cwd(Agent agent, const json::Value& record) {
  const std::string* folder = nullptr;
  if (agent == Agent::claude) {
    folder = fields::textOf(record, "cwd");
  } else if (fields::textIs(record, "type", "session_meta") || fields::textIs(record, "type", "turn_context")) {
    if (const json::Value* payload = fields::objectOf(record, "payload")) folder = fields::textOf(*payload, "cwd");
  }
  if (!folder || folder->empty()) return std::nullopt;
  return *folder;
}

bool Sessions::isTeamChat(std::string_view title) {
  if (title.starts_with("You are the head of an Tarnwick Vesk")) return true;
  // "You are <one or more word characters>, one of the agents in an Tarnwick Vesk" at the start.
  constexpr std::string_view opening = "You are ";
  if (!title.starts_with(opening)) return false;
  size_t at = opening.size();
  size_t words = 0;
  while (at < title.size()) {
    size_t next = at;
    char32_t c = text::nextCodePoint(title, next);
    if (!text::isRegexWord(c)) break;
    at = next;
    ++words;
  }
  return words > 0 && title.substr(at).starts_with(", one of the agents in an Tarnwick Vesk");
}

void Sessions::refreshCodexTitles() {
  TARNWICK_ASSERT_ON_STRAND(*this);
  auto versions = SessionTitles::codexVersions(home_);
  if (versions == titleVersions_) return;
  codexTitles_ = SessionTitles::codex(home_);
  titleVersions_ = std::move(versions);
}

std::optional<SessionSummary> Sessions::summaryHere(Agent agent, const Path& file) {
  TARNWICK_ASSERT_ON_STRAND(*this);
  if (agent != Agent::claude && agent != Agent::codex && agent != Agent::gemini) return std::nullopt;
  const LogVersion version = LogVersion::of(file);
  const std::string id = sessionID(agent, file);
  if (agent == Agent::codex) refreshCodexTitles();

  auto known = heads_.find(file);
  if (known == heads_.end() || known->second.version != version) {
    const bool first = known == heads_.end();
    Head head;
    // Takes the folder and the first prompt from one head record while they are unknown.
    auto takeHead = [&head, agent](const json::Value& record) {
      if (!head.cwd) head.cwd = cwd(agent, record);
      if (!head.firstPrompt) head.firstPrompt = firstPrompt(entries(agent, record, 0));
    };
    std::vector<Record> headRecords;
    int64_t headRead = 0;
    if (first) {
      Slice slice = read(file, 0, kHeadBytes);
      if (slice.data.find('\n') == std::string::npos) slice = read(file, 0, kLongHeadBytes);
      headRead = static_cast<int64_t>(slice.data.size());
      if (agent == Agent::claude) {
        headRecords = lines(slice.data, 0);
        for (const auto& r : headRecords) {
          if (head.cwd && head.firstPrompt) break;
          takeHead(r.value);
        }
      } else {
        // Only the folder and the first prompt are wanted from the others' heads: records are
        // parsed one line at a time until both are known.
        std::string_view rest = slice.data;
        while (!(head.cwd && head.firstPrompt)) {
          size_t nl = rest.find('\n');
          if (nl == std::string_view::npos) break;
          auto records = lines(rest.substr(0, nl + 1), 0);
          if (!records.empty()) takeHead(records.front().value);
          rest.remove_prefix(nl + 1);
        }
      }
    } else {
      // The head was read when the entry was made; only what follows it can have changed.
      head = known->second;
    }
    if (!head.cwd) {
      // Claude and Codex chats without a folder are not listed; the head is read again next time.
      if (agent != Agent::gemini) return std::nullopt;
      head.cwd = agyWorkspace(id, home_).value_or(files::standardize(home_.string()));
    }
    if (agent == Agent::claude) {
      const int64_t size = version.size;
      int64_t appended = first ? headRead : (known->second.version.size < size ? known->second.version.size : 0);
      int64_t tailStart = std::max(size - kTailBytes, appended);
      std::vector<Record> tail;
      if (tailStart < size) tail = recordsFrom(file, tailStart, kTailBytes);
      SessionTitles::Claude& titles = claudeTitles_[file];
      titles.update(headRecords, id);
      titles.update(tail, id);
      head.title = titles.title();
      std::optional<Date> latest;
      for (const auto* records : {&headRecords, &tail})
        for (const auto& r : *records)
          if (auto t = date(r.value); t && (!latest || *t > *latest)) latest = t;
      if (latest) {
        auto [spoke, added] = claudeSpoke_.try_emplace(file, *latest);
        if (!added && *latest > spoke->second) spoke->second = *latest;
      }
    }
    head.version = version;
    known = heads_.insert_or_assign(file, std::move(head)).first;
  }

  const Head& head = known->second;
  if (!version.modifiedAt || !head.cwd) return std::nullopt;
  SessionSummary row;
  row.id = id;
  row.agent = agent;
  std::optional<std::string> title = head.title;
  if (agent == Agent::codex) {
    auto named = codexTitles_.find(id);
    title = named == codexTitles_.end() ? std::nullopt : std::optional<std::string>(named->second);
  }
  row.title = SessionTitles::cut(title.value_or(head.firstPrompt.value_or(std::string(SessionTitles::kUntitled))));
  row.project = ProjectName::of(*head.cwd);
  row.path = tilde(*head.cwd, home_);
  row.updatedAt = *version.modifiedAt;
  if (agent == Agent::claude) {
    if (auto spoke = claudeSpoke_.find(file); spoke != claudeSpoke_.end())
      row.updatedAt = std::min(spoke->second, *version.modifiedAt);
  }
  return row;
}

SessionSummary Sessions::cursorSummaryHere(const CursorChats::Chat& chat, Date now) {
  TARNWICK_ASSERT_ON_STRAND(*this);
  SessionSummary row;
  row.id = chat.id;
  row.agent = Agent::cursor;
  std::optional<std::string> title = chat.title;
  if (!title) {
    for (const auto& message : CursorChats::messages(chat)) {
      title = firstPrompt(CursorChats::entries(message));
      if (title) break;
    }
  }
  row.title = SessionTitles::cut(title.value_or("Cursor chat"));
  row.project = ProjectName::of(chat.cwd);
  row.path = tilde(chat.dir.string(), home_);
  row.updatedAt = chat.updatedAt;
  if (runs_.contains(chatKey(Agent::cursor, chat.id))) {
    row.working = true;
  } else if (auto changed = CursorChats::modified(chat.dir)) {
    row.working = now.secondsSince(*changed) < kCursorWritingSeconds;
  }
  return row;
}

}  // namespace tarnwick
