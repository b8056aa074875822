// Which live terminal runs a chat: by the chat id its wrapper recorded, else by asking each terminal
// of the chat's agent whether its screen shows the chat's last prompt or reply.
#include <algorithm>
#include <charconv>
#include <filesystem>

#include "base/Files.hpp"
#include "base/Text.hpp"
#include "chats/Sessions.hpp"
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

// The chat agent a wrapper runs: wrappers are named after the program started, and two programs
// carry another name than their agent's.
std::string_view recordAgent(std::string_view name) {
  if (name == "agent") return "cursor";
  if (name == "agy") return "gemini";
  return name;
}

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

asio::awaitable<std::optional<LiveRecord>> Sessions::liveRecord(SessionSummary chat, std::vector<LiveRecord> running,
                                                                std::vector<SessionSummary> /*among*/) {
  return onStrand(liveRecordBody(std::move(chat), std::move(running)));
}

// The same choice as liveRecordHere, with each screen question asked off the strand.
asio::awaitable<std::optional<LiveRecord>> Sessions::liveRecordBody(SessionSummary chat,
                                                                    std::vector<LiveRecord> running) {
  TARNWICK_ASSERT_ON_STRAND(*this);
  const LiveCandidates choice = liveCandidatesHere(chat, running);
  if (choice.named) {
    const LiveRecord named = running[*choice.named];
    if (!choice.askNamed) co_return named;
    std::optional<bool> answer = co_await showsBody(chat, named, std::nullopt);
    if (answer != false) co_return named;
  }
  if (choice.screened.empty()) co_return std::nullopt;
  auto snippets = recentSnippetsHere(chat);
  if (snippets.empty()) co_return std::nullopt;
  const std::optional<std::vector<std::string>> given(std::move(snippets));
  for (size_t i : choice.screened) {
    std::optional<bool> answer = co_await showsBody(chat, running[i], given);
    if (answer == true) co_return running[i];
  }
  co_return std::nullopt;
}

asio::awaitable<std::optional<bool>> Sessions::shows(SessionSummary chat, LiveRecord record,
                                                     std::optional<std::vector<std::string>> snippets) {
  return onStrand(showsBody(std::move(chat), std::move(record), std::move(snippets)));
}

// The same question as showsHere, asked on the blocking pool: the strand serves other callers while
// the terminal takes its time (up to 5 seconds).
asio::awaitable<std::optional<bool>> Sessions::showsBody(SessionSummary chat, LiveRecord record,
                                                         std::optional<std::vector<std::string>> snippets) {
  TARNWICK_ASSERT_ON_STRAND(*this);
  const std::string key = screenCheckKey(chat, record);
  if (auto held = screenCheckHere(key)) co_return *held;
  std::vector<std::string> texts = snippets ? std::move(*snippets) : recentSnippetsHere(chat);
  auto ask = [texts = std::move(texts), record] { return LiveTerminals::shows(texts, record); };
  std::optional<bool> answer = co_await offload(blockingExecutor(), std::move(ask));
  noteScreenCheckHere(key, answer);
  co_return answer;
}

asio::awaitable<std::vector<std::string>> Sessions::recentSnippets(SessionSummary chat) {
  return onStrand(recentSnippetsBody(std::move(chat)));
}

asio::awaitable<std::vector<std::string>> Sessions::recentSnippetsBody(SessionSummary chat) {
  co_return recentSnippetsHere(chat);
}

std::string Sessions::liveFolder(std::string_view path) const {
  std::string expanded(path);
  if (expanded.starts_with('~')) expanded = home_.string() + expanded.substr(1);
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(expanded, ec);
  return files::standardize(ec ? expanded : absolute.string());
}

Sessions::LiveCandidates Sessions::liveCandidatesHere(const SessionSummary& chat,
                                                      const std::vector<LiveRecord>& running) const {
  const std::string_view agent = agentName(chat.agent);
  const bool claude = chat.agent == Agent::claude;
  std::vector<size_t> candidates;
  for (size_t i = 0; i < running.size(); ++i)
    if (recordAgent(running[i].agent) == agent) candidates.push_back(i);

  LiveCandidates choice;
  if (candidates.empty()) return choice;
  const std::string folder = liveFolder(chat.path);
  for (size_t i : candidates) {
    const LiveRecord& r = running[i];
    if (r.sessionID != chat.id) continue;
    if (liveFolder(r.cwd) == folder) {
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

std::optional<LiveRecord> Sessions::liveRecordHere(const SessionSummary& chat, const std::vector<LiveRecord>& running) {
  TARNWICK_ASSERT_ON_STRAND(*this);
  const LiveCandidates choice = liveCandidatesHere(chat, running);
  if (choice.named) {
    const LiveRecord& named = running[*choice.named];
    if (!choice.askNamed || showsHere(chat, named, std::nullopt) != false) return named;
  }
  if (choice.screened.empty()) return std::nullopt;
  auto snippets = recentSnippetsHere(chat);
  if (snippets.empty()) return std::nullopt;
  const std::optional<std::vector<std::string>> given(std::move(snippets));
  for (size_t i : choice.screened)
    if (showsHere(chat, running[i], given) == true) return running[i];
  return std::nullopt;
}

std::string Sessions::screenCheckKey(const SessionSummary& chat, const LiveRecord& record) {
  return std::to_string(record.pid) + "|" + std::string(agentName(chat.agent)) + "|" + chat.id + "|" +
         decimalSeconds(chat.updatedAt);
}

std::optional<std::optional<bool>> Sessions::screenCheckHere(const std::string& key) const {
  TARNWICK_ASSERT_ON_STRAND(*this);
  if (auto it = screenChecks_.find(key); it != screenChecks_.end()) {
    if (clock_->now().secondsSince(it->second.first) < kScreenCheckSeconds)
      return std::make_optional(it->second.second);
  }
  return std::nullopt;
}

void Sessions::noteScreenCheckHere(const std::string& key, std::optional<bool> answer) {
  TARNWICK_ASSERT_ON_STRAND(*this);
  if (screenChecks_.size() > kScreenCheckLimit) screenChecks_.clear();
  screenChecks_[key] = {clock_->now(), answer};
}

std::optional<bool> Sessions::showsHere(const SessionSummary& chat, const LiveRecord& record,
                                        const std::optional<std::vector<std::string>>& snippets) {
  TARNWICK_ASSERT_ON_STRAND(*this);
  const std::string key = screenCheckKey(chat, record);
  if (auto held = screenCheckHere(key)) return *held;
  std::vector<std::string> texts = snippets ? *snippets : recentSnippetsHere(chat);
  // Blocking on purpose: the listing waits for the terminal in its own pass over the chats.
  std::optional<bool> answer = LiveTerminals::shows(texts, record);
  noteScreenCheckHere(key, answer);
  return answer;
}

std::vector<std::string> Sessions::recentSnippetsHere(const SessionSummary& chat) {
  TARNWICK_ASSERT_ON_STRAND(*this);
  std::string key = chatKey(chat.agent, chat.id);
  if (auto it = snippetCache_.find(key); it != snippetCache_.end() && it->second.first == chat.updatedAt)
    return it->second.second;

  std::vector<FeedEntry> entries;
  if (chat.agent == Agent::cursor) {
    // Cursor keeps its chats in its own store: the last messages stand for the transcript's tail.
    if (auto found = CursorChats::find(home_, chat.id)) {
      auto rows = CursorChats::messages(*found);
      size_t from = rows.size() > kSnippetMessages ? rows.size() - kSnippetMessages : 0;
      for (size_t i = from; i < rows.size(); ++i) {
        auto more = CursorChats::entries(rows[i]);
        entries.insert(entries.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
      }
    }
  } else if (auto file = fileHere(chat.agent, chat.id)) {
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
  snippetCache_[key] = {chat.updatedAt, snippets};
  return snippets;
}

}  // namespace tarnwick
