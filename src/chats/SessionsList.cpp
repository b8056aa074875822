// The chat list: every source of chats on the machine merged into one list, newest first.
#include <algorithm>
#include <cmath>
#include <sstream>

#include "base/Text.hpp"
#include "chats/RecordFields.hpp"
#include "chats/Sessions.hpp"

namespace tarnwick {

namespace {

// A row and the file it was read from (a Cursor chat's folder).
struct Row {
  SessionSummary summary;
  Sessions::Path file;
  bool cursor = false;
};

void newestFirst(std::vector<Row>& rows) {
  std::stable_sort(rows.begin(), rows.end(),
                   [](const Row& a, const Row& b) { return a.summary.updatedAt > b.summary.updatedAt; });
}

std::string withinText(double within) {
  std::ostringstream out;
  out.precision(17);
  out << within;
  return out.str();
}

}  // namespace

asio::awaitable<std::vector<SessionSummary>> Sessions::list(double within, Date now, size_t limit, bool everything) {
  return onStrand(listBody(within, now, limit, everything));
}

asio::awaitable<std::vector<SessionSummary>> Sessions::listBody(double within, Date now, size_t limit,
                                                                bool everything) {
  co_return listHere(within, now, limit, everything);
}

std::vector<SessionSummary> Sessions::listHere(double within, Date now, size_t limit, bool everything) {
  TARNWICK_ASSERT_ON_STRAND(*this);
  // A caller asking about another moment than now neither uses nor fills the cache.
  if (listCacheSeconds_ <= 0 || std::abs(now.secondsSince(clock_->now())) >= 1)
    return walkListHere(within, now, limit, everything);
  std::string key = withinText(within) + "|" + std::to_string(limit) + "|" + (everything ? "true" : "false");
  if (auto it = listCache_.find(key); it != listCache_.end()) {
    if (clock_->now().secondsSince(it->second.first) < listCacheSeconds_) return it->second.second;
  }
  auto rows = walkListHere(within, now, limit, everything);
  listCache_[key] = {clock_->now(), rows};
  return rows;
}

std::vector<SessionSummary> Sessions::walkListHere(double within, Date now, size_t limit, bool everything) {
  TARNWICK_ASSERT_ON_STRAND(*this);
  const auto files = logFilesHere(within, now);

  // Chats that continue under a new id are recorded before the filters look at moves.
  if (!everything) {
    std::vector<std::pair<SessionSummary, Path>> summarised;
    for (const auto& f : files)
      if (auto s = summaryHere(f.agent, f.file)) summarised.emplace_back(std::move(*s), f.file);
    linkUnrecordedCopiesHere(summarised);
  }

  std::vector<Row> rows;
  for (const auto& f : files) {
    auto summary = summaryHere(f.agent, f.file);
    if (!summary) continue;
    if (!everything) {
      if (isHiddenHere(summary->agent, summary->id)) continue;
      if (movedToHere(summary->agent, summary->id)) continue;
      if (summary->agent == Agent::codex) {
        bool background = startedInBackgroundHere(summary->agent, summary->id);
        if (!background && !hasCodexPromptHere(f.file)) continue;
        if (!background && isExecRunHere(f.file)) continue;
      }
      if (summary->agent == Agent::claude) {
        // A copy's numbered title loses its number once the move between the two is known.
        bool moved = movedChats_.count(chatKey(Agent::claude, summary->id)) > 0;
        for (const auto& [from, to] : movedChats_) moved = moved || to == summary->id;
        if (moved) summary->title = fields::withoutCopyNumber(summary->title);
      }
      if (isTeamChat(summary->title)) continue;
    }
    rows.push_back(Row{std::move(*summary), f.file, false});
  }
  for (const auto& chat : CursorChats::list(home_, within, now))
    rows.push_back(Row{cursorSummaryHere(chat, now), chat.dir, true});

  newestFirst(rows);
  if (rows.size() > limit) rows.resize(limit);

  for (auto& row : rows) {
    row.summary.startedByMirrow = startedInBackgroundHere(row.summary.agent, row.summary.id);
    if (row.cursor) continue;
    row.summary.working =
        runs_.count(chatKey(row.summary.agent, row.summary.id)) > 0 || workingHere(row.summary.agent, row.file, now);
  }

  auto running = LiveTerminals::records(home_);
  if (!running.empty())
    for (auto& row : rows)
      if (liveRecordHere(row.summary, running)) row.summary.live = true;

  auto custom = custom_->summaries(within, now);
  if (!custom.empty()) {
    for (auto& s : custom) rows.push_back(Row{std::move(s), Path(), false});
    newestFirst(rows);
    if (rows.size() > limit) rows.resize(limit);
  }

  auto desktop = desktopRecordsHere(now);
  std::vector<SessionSummary> out;
  out.reserve(rows.size());
  for (auto& row : rows) {
    if (row.summary.agent == Agent::claude) {
      if (auto it = desktop.find(text::asciiLower(row.summary.id)); it != desktop.end()) {
        row.summary.app = "claude-app";
        if (it->second.title) row.summary.title = *it->second.title;
      }
    }
    out.push_back(std::move(row.summary));
  }
  return out;
}

}  // namespace tarnwick
