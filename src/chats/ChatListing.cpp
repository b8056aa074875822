// The chat list: every source of chats on the machine merged into one list, newest first. What it
// leaves out and marks is in ChatListingMarks.cpp.
#include "chats/ChatListing.hpp"

#include <algorithm>
#include <cmath>
#include <sstream>

#include "agents/AgentKind.hpp"
#include "base/Text.hpp"
#include "transcripts/RecordFields.hpp"
#include "transcripts/TranscriptFiles.hpp"
#include "transcripts/TranscriptRecords.hpp"

namespace tarnwick {

// A row and the file it was read from (a Cursor chat's folder).
struct ChatListing::Row {
  SessionSummary summary;
  const ChatListing::Path* file = nullptr;  // into the walk (or the Cursor chats) the list holds
  bool cursor = false;
  size_t at = 0;  // a transcript's place in the walk
};

namespace {

using Row = ChatListing::Row;

// The lists whose rows are kept for a list with the same inputs.
constexpr size_t kShownKept = 4;

// Stable, newest first, keeping only the first `limit`; rows are large, so their order is worked out
// on indices and each kept row is moved once.
void newestFirst(std::vector<Row>& rows, size_t limit) {
  std::vector<size_t> order(rows.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  auto newer = [&rows](size_t a, size_t b) {
    if (rows[a].summary.updatedAt != rows[b].summary.updatedAt)
      return rows[a].summary.updatedAt > rows[b].summary.updatedAt;
    return a < b;
  };
  const size_t kept = std::min(limit, order.size());
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(kept), order.end(), newer);
  std::vector<Row> sorted;
  sorted.reserve(kept);
  for (size_t i = 0; i < kept; ++i) sorted.push_back(std::move(rows[order[i]]));
  rows = std::move(sorted);
}

std::string withinText(double within) {
  std::ostringstream out;
  out.precision(17);
  out << within;
  return out.str();
}

std::string listKey(double within, size_t limit, bool everything) {
  return withinText(within) + "|" + std::to_string(limit) + "|" + (everything ? "true" : "false");
}

}  // namespace

ChatListing::ChatListing(const Actor& actor, Path home, std::shared_ptr<Clock> clock, TranscriptIndex& index,
                         Others others)
    : actor_(actor), home_(std::move(home)), clock_(std::move(clock)), index_(index), others_(std::move(others)) {}

bool ChatListing::cached(double within, Date now, size_t limit, bool everything) const {
  if (!index_.cachesAt(now)) return false;
  auto it = listCache_.find(listKey(within, limit, everything));
  return it != listCache_.end() && clock_->now().secondsSince(it->second.first) < index_.listCacheSeconds();
}

void ChatListing::forget(double within, size_t limit, bool everything) {
  TARNWICK_ASSERT_ON_STRAND(actor_);
  listCache_.erase(listKey(within, limit, everything));
}

void ChatListing::forget() {
  TARNWICK_ASSERT_ON_STRAND(actor_);
  listCache_.clear();
}

bool ChatListing::same(const TranscriptIndex::Files& files, const KeptTranscripts::Versions& versions,
                       uint64_t indexChanges, uint64_t changes, const MovedDates& dates, ListPass& pass) {
  // The moves are looked at first: a changed file changes the count.
  refreshMoves(&pass);
  return files && files == pass.files && versions && versions == pass.versions && indexChanges == index_.changes() &&
         changes == changes_ && sameDates(dates);
}

std::optional<TranscriptIndex::ReadPlan> ChatListing::planFor(const transcriptFiles::LogFile& f,
                                                              const LogVersion& version, bool everything,
                                                              ListPass& pass) {
  if (!AgentKind::of(f.agent).transcripts()) return std::nullopt;
  auto plan = index_.summaryPlan(f.agent, f.file, version);
  if (f.agent == Agent::codex && !everything) {
    // The list asks the Codex tests only of rollouts it would otherwise show.
    std::string id = transcriptFiles::sessionID(f.agent, f.file);
    if (!startedInBackground(f.agent, id) && !isHidden(f.agent, id) && !movedTo(f.agent, id, &pass))
      index_.planCodexTests(plan, f.agent, f.file, std::move(id), version);
  }
  return plan;
}

std::vector<TranscriptIndex::ReadPlan> ChatListing::plans(double within, Date now, bool everything, ListPass& pass) {
  TARNWICK_ASSERT_ON_STRAND(actor_);
  const auto listed = index_.listFiles(within, now, pass);
  if (planned_ && planned_->within == within && planned_->everything == everything &&
      same(planned_->files, planned_->versions, planned_->indexChanges, planned_->changes, planned_->dates, pass))
    return planned_->plans;
  std::vector<TranscriptIndex::ReadPlan> plans;
  MovedDates dates;
  pass.movedDates = &dates;
  for (size_t i = 0; i < listed->size(); ++i)
    if (auto plan = planFor((*listed)[i], (*pass.versions)[i], everything, pass)) plans.push_back(std::move(*plan));
  pass.movedDates = nullptr;
  planned_ =
      Planned{within, everything, pass.files, pass.versions, index_.changes(), changes_, std::move(dates), plans};
  return plans;
}

void ChatListing::applyReads(const std::vector<TranscriptIndex::ReadPlan>& plans,
                             std::vector<std::optional<TranscriptIndex::ReadResult>>& results, ListPass& pass) {
  TARNWICK_ASSERT_ON_STRAND(actor_);
  const uint64_t before = index_.changes();
  for (size_t i = 0; i < plans.size(); ++i)
    if (results[i]) index_.applyRead(plans[i], *results[i]);
  // The next list with the same inputs plans again only what these reads left open: a read changes
  // what the index knows of its own transcript alone.
  if (!planned_ || planned_->files != pass.files || planned_->versions != pass.versions ||
      planned_->indexChanges != before || planned_->changes != changes_)
    return;
  std::vector<TranscriptIndex::ReadPlan> open;
  pass.movedDates = &planned_->dates;
  for (const auto& done : plans)
    if (auto plan = planFor(transcriptFiles::LogFile{done.agent, done.file}, done.version, planned_->everything, pass))
      open.push_back(std::move(*plan));
  pass.movedDates = nullptr;
  planned_->plans = std::move(open);
  planned_->indexChanges = index_.changes();
  planned_->changes = changes_;
}

std::vector<SessionSummary> ChatListing::list(double within, Date now, size_t limit, bool everything, ListPass* pass) {
  TARNWICK_ASSERT_ON_STRAND(actor_);
  // Without the listing operation's pass (a list for the live terminals) the list makes its own.
  ListPass own;
  ListPass& used = pass ? *pass : own;
  // A caller asking about another moment than now neither uses nor fills the cache.
  if (!index_.cachesAt(now)) return walk(within, now, limit, everything, used);
  std::string key = listKey(within, limit, everything);
  if (auto it = listCache_.find(key); it != listCache_.end()) {
    if (clock_->now().secondsSince(it->second.first) < index_.listCacheSeconds()) return it->second.second;
  }
  auto rows = walk(within, now, limit, everything, used);
  listCache_[key] = {clock_->now(), rows};
  return rows;
}

void ChatListing::transcriptRows(const std::vector<transcriptFiles::LogFile>& files, bool everything, ListPass& pass,
                                 std::vector<Row>& rows) {
  // Each transcript is summarised once for the whole list: nothing below changes a summary.
  std::vector<std::optional<SessionSummary>> summaries;
  summaries.reserve(files.size());
  for (const auto& f : files) summaries.push_back(index_.summary(f.agent, f.file, &pass));

  // Chats that continue under a new id are recorded before the filters look at moves.
  if (!everything) {
    // Only chats of agents that go on in copies (Claude Code) are ever linked as copies.
    std::vector<std::pair<SessionSummary, Path>> summarised;
    for (size_t i = 0; i < files.size(); ++i)
      if (summaries[i] && AgentKind::of(summaries[i]->agent).continuesInCopies())
        summarised.emplace_back(*summaries[i], files[i].file);
    linkUnrecordedCopies(summarised);
  }

  for (size_t i = 0; i < files.size(); ++i) {
    const transcriptFiles::LogFile& f = files[i];
    auto& summary = summaries[i];
    if (!summary) continue;
    if (!everything) {
      if (isHidden(summary->agent, summary->id)) continue;
      if (movedTo(summary->agent, summary->id, &pass)) continue;
      if (summary->agent == Agent::codex) {
        bool background = startedInBackground(summary->agent, summary->id);
        if (!background && !index_.hasCodexPrompt(f.file, &pass)) continue;
        if (!background && index_.isExecRun(f.file)) continue;
      }
      if (AgentKind::of(summary->agent).continuesInCopies()) {
        // A copy's numbered title loses its number once the move between the two is known.
        bool moved = movedChats_.count(chatKey(summary->agent, summary->id)) > 0;
        for (const auto& [from, to] : movedChats_) moved = moved || to == summary->id;
        if (moved) summary->title = fields::withoutCopyNumber(summary->title);
      }
      if (transcriptRecords::isTeamChat(summary->title)) continue;
    }
    rows.push_back(Row{std::move(*summary), &f.file, false, i});
  }
}

std::vector<SessionSummary> ChatListing::walk(double within, Date now, size_t limit, bool everything, ListPass& pass) {
  TARNWICK_ASSERT_ON_STRAND(actor_);
  // A list without the listing operation's walk takes its own, with the versions.
  const auto walked = pass.files ? index_.logFiles(within, now) : index_.listFiles(within, now, pass);
  const std::vector<transcriptFiles::LogFile>& files = *walked;
  // The Codex titles are brought up to date once for the whole list.
  if (std::any_of(files.begin(), files.end(),
                  [](const transcriptFiles::LogFile& f) { return f.agent == Agent::codex; })) {
    index_.refreshCodexTitles();
    pass.titlesFresh = true;
  }

  const std::string key = listKey(within, limit, everything);
  auto shown = std::find_if(shown_.begin(), shown_.end(), [&key](const Shown& s) { return s.key == key; });
  std::vector<Row> rows;
  if (shown != shown_.end() && walked == pass.files &&
      same(shown->files, shown->versions, shown->indexChanges, shown->changes, shown->dates, pass)) {
    for (const auto& [at, summary] : shown->rows) rows.push_back(Row{summary, &files[at].file, false, at});
  } else {
    MovedDates dates;
    pass.movedDates = &dates;
    transcriptRows(files, everything, pass, rows);
    pass.movedDates = nullptr;
    // Only the rows that can make the cut are kept, in walk order: the rows after them never reach
    // the list, whatever joins them.
    std::vector<size_t> order(rows.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    const size_t kept = std::min(limit, order.size());
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(kept), order.end(),
                      [&rows](size_t a, size_t b) {
                        if (rows[a].summary.updatedAt != rows[b].summary.updatedAt)
                          return rows[a].summary.updatedAt > rows[b].summary.updatedAt;
                        return a < b;
                      });
    order.resize(kept);
    std::sort(order.begin(), order.end());
    Shown entry{
        key, walked, walked == pass.files ? pass.versions : nullptr, index_.changes(), changes_, std::move(dates), {}};
    std::vector<Row> cut;
    cut.reserve(order.size());
    for (size_t i : order) {
      entry.rows.emplace_back(rows[i].at, rows[i].summary);
      cut.push_back(std::move(rows[i]));
    }
    rows = std::move(cut);
    if (shown != shown_.end()) shown_.erase(shown);
    shown_.push_back(std::move(entry));
    if (shown_.size() > kShownKept) shown_.erase(shown_.begin());
  }

  const auto cursorChats = CursorChats::list(home_, within, now);
  for (const auto& chat : cursorChats) rows.push_back(Row{others_.cursorRow(chat, now), &chat.dir, true});

  newestFirst(rows, limit);

  for (auto& row : rows) {
    row.summary.startedByMirrow = startedInBackground(row.summary.agent, row.summary.id);
    if (row.cursor) continue;
    row.summary.working = others_.running(chatKey(row.summary.agent, row.summary.id)) ||
                          index_.working(row.summary.agent, *row.file, now);
  }

  auto running = LiveTerminals::records(home_);
  if (!running.empty())
    for (auto& row : rows)
      if (others_.live(row.summary, running)) row.summary.live = true;

  auto custom = others_.custom(within, now);
  if (!custom.empty()) {
    for (auto& s : custom) rows.push_back(Row{std::move(s), nullptr, false});
    newestFirst(rows, limit);
  }

  auto desktop = desktopRecords(now);
  std::vector<SessionSummary> out;
  out.reserve(rows.size());
  for (auto& row : rows) {
    // The Claude app keeps records of the Claude Code chats it shows: their mark and titles.
    if (AgentKind::of(row.summary.agent).desktopApp() == AgentKind::DesktopApp::claude) {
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
