// A Cursor chat's list row, from Cursor's store (a transcript's comes from the transcript index).
#include "base/Files.hpp"
#include "chats/RunTable.hpp"
#include "chats/Sessions.hpp"
#include "core/ProjectName.hpp"
#include "transcripts/SessionTitles.hpp"
#include "transcripts/TranscriptFiles.hpp"

namespace tarnwick {

namespace {

// The text of the first line of kind `you`.
std::optional<std::string> firstTypedPrompt(const std::vector<FeedEntry>& entries) {
  for (const auto& e : entries)
    if (e.kind == FeedEntry::Kind::you) return e.text;
  return std::nullopt;
}

}  // namespace

asio::awaitable<SessionSummary> Sessions::cursorSummary(CursorChats::Chat chat, Date now) {
  return onStrand(&Sessions::cursorSummaryHere, std::move(chat), now);
}

SessionSummary Sessions::cursorSummaryHere(const CursorChats::Chat& chat, Date now) {
  TARNWICK_ASSERT_ON_STRAND(*this);
  SessionSummary row;
  row.id = chat.id;
  row.agent = Agent::cursor;
  std::optional<std::string> title = chat.title;
  if (!title) {
    for (const auto& message : CursorChats::messages(chat)) {
      title = firstTypedPrompt(CursorChats::entries(message));
      if (title) break;
    }
  }
  row.title = SessionTitles::cut(title.value_or("Cursor chat"));
  row.project = ProjectName::of(chat.cwd);
  row.path = files::tilde(chat.dir.string(), home_);
  row.updatedAt = chat.updatedAt;
  if (runs_->running(chatKey(Agent::cursor, chat.id))) {
    row.working = true;
  } else if (auto changed = CursorChats::modified(chat.dir)) {
    row.working = now.secondsSince(*changed) < CursorChats::kWritingSeconds;
  }
  return row;
}

}  // namespace tarnwick
