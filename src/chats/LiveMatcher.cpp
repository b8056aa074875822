// Which live terminal runs a chat: by the chat id its wrapper recorded, else by asking each terminal
// of the chat's agent whether its screen shows the chat's last prompt or reply.
#include "chats/LiveMatcher.hpp"

#include <algorithm>
#include <charconv>

#include "agents/AgentKind.hpp"
#include "base/Actor.hpp"
#include "base/Files.hpp"
#include "base/Text.hpp"
#include "chats/CursorChats.hpp"
#include "platform/FileTree.hpp"
#include "transcripts/TranscriptFiles.hpp"
#include "transcripts/TranscriptLines.hpp"
#include "transcripts/TranscriptRecords.hpp"

namespace tarnwick {

namespace {

// How long a terminal's answer serves again, and how many answers are kept before all are dropped.
constexpr double kScreenCheckSeconds = 3;
constexpr size_t kScreenCheckLimit = 400;
// The tail of a transcript that the recent texts come from.
constexpr int64_t kSnippetWindow = 1'000'000;
// The last messages of a Cursor chat that the recent texts come from.
constexpr size_t kSnippetMessages = 30;
// A text is worth looking for on a screen when more than this many letters and digits remain.
constexpr size_t kSnippetShortest = 11;
// The recent chats live terminals are matched among.
constexpr double kLiveMatchWithin = 86'400;
constexpr size_t kRecentLimit = 40;
constexpr double kRecentSeconds = 10;

bool qualifies(std::string_view text) {
  std::string squashed = LiveTerminals::squash(text);
  size_t n = 0;
  for (size_t i = 0; i < squashed.size() && n <= kSnippetShortest; ++n) text::nextCodePoint(squashed, i);
  return n > kSnippetShortest;
}

std::string decimalSeconds(Date d) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, d.seconds());
  return ec == std::errc() ? std::string(buffer, end) : std::to_string(d.micros());
}

}  // namespace

std::string liveFolder(std::string_view path, const std::filesystem::path& home) {
  std::string expanded = files::expandTilde(path, home);
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(expanded, ec);
  return files::standardize(ec ? expanded : absolute.string());
}

LiveMatcher::LiveMatcher(const Actor& actor, std::filesystem::path home, std::shared_ptr<Clock> clock, Sources sources)
    : actor_(actor), home_(std::move(home)), clock_(std::move(clock)), sources_(std::move(sources)) {}

LiveMatcher::Candidates LiveMatcher::candidates(const SessionSummary& chat,
                                                const std::vector<LiveRecord>& running) const {
  // Wrappers are named after the program they started, which is not always the agent's own name.
  const AgentKind& agent = AgentKind::of(chat.agent);
  const bool claude = chat.agent == Agent::claude;
  std::vector<size_t> candidates;
  for (size_t i = 0; i < running.size(); ++i)
    if (AgentKind::ofProgram(running[i].agent) == &agent) candidates.push_back(i);

  Candidates choice;
  if (candidates.empty()) return choice;
  const std::string folder = liveFolder(chat.path, home_);
  for (size_t i : candidates) {
    const LiveRecord& r = running[i];
    if (r.sessionID != chat.id) continue;
    if (liveFolder(r.cwd, home_) == folder) {
      choice.named = i;
      break;
    }
    if (!choice.named) choice.named = i;
  }
  // The id another agent's wrapper recorded may be stale: only a terminal that says it shows
  // something else loses the chat.
  choice.askNamed = !claude;
  for (size_t i : candidates) {
    const LiveRecord& r = running[i];
    bool unnamed = !r.sessionID;
    bool other = !claude && r.sessionID && *r.sessionID != chat.id;
    if (unnamed || other) choice.screened.push_back(i);
  }
  return choice;
}

std::optional<LiveRecord> LiveMatcher::record(const SessionSummary& chat, const std::vector<LiveRecord>& running) {
  TARNWICK_ASSERT_ON_STRAND(actor_);
  const Candidates choice = candidates(chat, running);
  if (choice.named) {
    const LiveRecord& named = running[*choice.named];
    if (!choice.askNamed || shows(chat, named, std::nullopt) != false) return named;
  }
  if (choice.screened.empty()) return std::nullopt;
  auto snippets = recentSnippets(chat);
  if (snippets.empty()) return std::nullopt;
  const std::optional<std::vector<std::string>> given(std::move(snippets));
  for (size_t i : choice.screened)
    if (shows(chat, running[i], given) == true) return running[i];
  return std::nullopt;
}

std::string LiveMatcher::screenCheckKey(const SessionSummary& chat, const LiveRecord& record) {
  return std::to_string(record.pid) + "|" + std::string(agentName(chat.agent)) + "|" + chat.id + "|" +
         decimalSeconds(chat.updatedAt);
}

std::optional<std::optional<bool>> LiveMatcher::screenCheck(const std::string& key) const {
  TARNWICK_ASSERT_ON_STRAND(actor_);
  if (auto it = screenChecks_.find(key); it != screenChecks_.end()) {
    if (clock_->now().secondsSince(it->second.first) < kScreenCheckSeconds)
      return std::make_optional(it->second.second);
  }
  return std::nullopt;
}

void LiveMatcher::noteScreenCheck(const std::string& key, std::optional<bool> answer) {
  TARNWICK_ASSERT_ON_STRAND(actor_);
  if (screenChecks_.size() > kScreenCheckLimit) screenChecks_.clear();
  screenChecks_[key] = {clock_->now(), answer};
}

std::optional<bool> LiveMatcher::shows(const SessionSummary& chat, const LiveRecord& record,
                                       const std::optional<std::vector<std::string>>& snippets) {
  TARNWICK_ASSERT_ON_STRAND(actor_);
  const std::string key = screenCheckKey(chat, record);
  if (auto held = screenCheck(key)) return *held;
  std::vector<std::string> texts = snippets ? *snippets : recentSnippets(chat);
  if (deferred_) {
    deferred_->push_back(Question{key, std::move(texts), record});
    return std::nullopt;
  }
  std::optional<bool> answer = LiveTerminals::shows(texts, record);
  noteScreenCheck(key, answer);
  return answer;
}

std::vector<std::string> LiveMatcher::recentSnippets(const SessionSummary& chat) {
  TARNWICK_ASSERT_ON_STRAND(actor_);
  std::string key = chatKey(chat.agent, chat.id);
  if (auto it = snippetCache_.find(key); it != snippetCache_.end() && it->second.first == chat.updatedAt)
    return it->second.second;

  std::vector<FeedEntry> entries;
  if (AgentKind::of(chat.agent).chatStore() == AgentKind::ChatStore::cursorStore) {
    // Cursor keeps its chats in its own store: the last messages stand for the transcript's tail.
    if (auto found = CursorChats::find(home_, chat.id)) {
      auto rows = CursorChats::messages(*found);
      size_t from = rows.size() > kSnippetMessages ? rows.size() - kSnippetMessages : 0;
      for (size_t i = from; i < rows.size(); ++i) {
        auto more = CursorChats::entries(rows[i]);
        entries.insert(entries.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
      }
    }
  } else if (auto file = sources_.transcript(chat.agent, chat.id)) {
    auto attributes = platform::attributesOf(*file, true);
    int64_t size = attributes ? attributes->size : 0;
    int64_t from = std::max<int64_t>(0, size - kSnippetWindow);
    transcriptFiles::Slice slice = transcriptFiles::read(*file, from, size - from);
    for (const auto& record : transcriptRecords::lines(slice.data, slice.offset)) {
      auto more = transcriptLines::entries(chat.agent, record.value, record.offset);
      entries.insert(entries.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    }
  }

  auto last = [&](FeedEntry::Kind kind) -> const FeedEntry* {
    for (auto it = entries.rbegin(); it != entries.rend(); ++it)
      if (it->kind == kind && qualifies(it->text)) return &*it;
    return nullptr;
  };
  std::vector<std::string> snippets;
  if (const FeedEntry* prompt = last(FeedEntry::Kind::you)) snippets.push_back(prompt->text);
  if (const FeedEntry* reply = last(FeedEntry::Kind::said)) snippets.push_back(reply->text);
  snippetCache_.put(key, {chat.updatedAt, snippets});
  return snippets;
}

std::vector<SessionSummary> LiveMatcher::recentChats() {
  TARNWICK_ASSERT_ON_STRAND(actor_);
  const Date now = clock_->now();
  if (liveListCache_ && now.secondsSince(liveListCache_->first) < kRecentSeconds) return liveListCache_->second;
  auto rows = sources_.list(kLiveMatchWithin, now, kRecentLimit);
  liveListCache_.emplace(now, rows);
  return rows;
}

void LiveMatcher::forgetRecentChats() {
  TARNWICK_ASSERT_ON_STRAND(actor_);
  liveListCache_.reset();
}

}  // namespace tarnwick
