// The chat list: every source of chats on the machine merged into one list, newest first.
#include <algorithm>
#include <cmath>
#include <sstream>
#include <thread>

#include "base/Text.hpp"
#include "chats/InParallel.hpp"
#include "chats/RecordFields.hpp"
#include "chats/RunTable.hpp"
#include "chats/Sessions.hpp"

namespace tarnwick {

namespace {

// A row and the file it was read from (a Cursor chat's folder).
struct Row {
  SessionSummary summary;
  const Sessions::Path* file = nullptr;  // into the walk (or the Cursor chats) the list holds
  bool cursor = false;
};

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

// How many transcripts are read at once: the reads are short and mostly from the page cache.
constexpr size_t kReadWorkers = 8;

}  // namespace

asio::awaitable<std::vector<SessionSummary>> Sessions::list(double within, Date now, size_t limit, bool everything) {
  return onStrand(listBody(within, now, limit, everything));
}

asio::awaitable<std::vector<SessionSummary>> Sessions::listBody(double within, Date now, size_t limit,
                                                                bool everything) {
  PathMap<LogVersion> versions;
  // Every row asks about moves; the file is looked at once for the whole list.
  passMoves_ = true;
  passMovesRead_ = false;
  struct EndOfPass {
    Sessions* self;
    ~EndOfPass() { self->passMoves_ = self->passMovesRead_ = false; }
  } endOfPass{this};
  if (!listCachedHere(within, now, limit, everything)) {
    // The transcripts' reads run in parallel off the strand; their results fill the caches the
    // list is then built from, as if each summary had read its file itself.
    auto plans = std::make_shared<const std::vector<ReadPlan>>(listPlansHere(within, now, everything, versions));
    if (!plans->empty()) {
      auto read = [plans, home = home_](size_t i) { return readTranscript((*plans)[i], home); };
      const size_t workers = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, kReadWorkers);
      auto results = co_await inParallel<ReadResult>(strand().get_inner_executor(), plans->size(), workers, read);
      applyListReadsHere(*plans, results);
    }
  }
  passVersions_ = std::move(versions);
  passTitlesFresh_ = false;
  std::vector<SessionSummary> rows;
  try {
    rows = listHere(within, now, limit, everything);
  } catch (...) {
    passVersions_.clear();
    passTitlesFresh_ = false;
    throw;
  }
  passVersions_.clear();
  passTitlesFresh_ = false;
  co_return rows;
}

bool Sessions::listCachedHere(double within, Date now, size_t limit, bool everything) const {
  if (listCacheSeconds_ <= 0 || std::abs(now.secondsSince(clock_->now())) >= 1) return false;
  auto it = listCache_.find(listKey(within, limit, everything));
  return it != listCache_.end() && clock_->now().secondsSince(it->second.first) < listCacheSeconds_;
}

std::vector<Sessions::ReadPlan> Sessions::listPlansHere(double within, Date now, bool everything,
                                                        PathMap<LogVersion>& versions) {
  TARNWICK_ASSERT_ON_STRAND(*this);
  std::vector<ReadPlan> plans;
  const auto listed = listFilesHere(within, now, versions);
  for (const auto& f : *listed) {
    if (f.agent != Agent::claude && f.agent != Agent::codex && f.agent != Agent::gemini) continue;
    const LogVersion version = versions[f.file];
    auto plan = summaryPlanHere(f.agent, f.file, version);
    if (f.agent == Agent::codex && !everything) {
      // The list asks the Codex tests only of rollouts it would otherwise show.
      std::string id = sessionID(f.agent, f.file);
      if (!startedInBackgroundHere(f.agent, id) && !isHiddenHere(f.agent, id) && !movedToHere(f.agent, id)) {
        bool known = false, found = false;
        if (auto it = codexPromptCache_.find(f.file); it != codexPromptCache_.end()) {
          const auto& [seen, held] = it->second;
          if (seen == version) {
            known = true;
            found = held;
          } else if (held && version.size >= seen.size) {
            known = found = true;
          }
        }
        bool exec = !execRuns_.contains(f.file) && (!known || found);
        if (!known || exec) {
          if (!plan) {
            plan.emplace();
            plan->agent = f.agent;
            plan->file = f.file;
            plan->id = std::move(id);
            plan->version = version;
          }
          plan->promptTest = !known;
          plan->execTest = exec;
        }
      }
    }
    if (plan) plans.push_back(std::move(*plan));
  }
  return plans;
}

void Sessions::applyListReadsHere(const std::vector<ReadPlan>& plans, std::vector<std::optional<ReadResult>>& results) {
  TARNWICK_ASSERT_ON_STRAND(*this);
  for (size_t i = 0; i < plans.size(); ++i) {
    if (!results[i]) continue;
    const ReadPlan& plan = plans[i];
    ReadResult& result = *results[i];
    if (plan.summary) applySummaryHere(plan, result);
    if (plan.promptTest && result.holdsPrompt) codexPromptCache_[plan.file] = {plan.version, *result.holdsPrompt};
    // The unattended-run test is kept only where the list will ask it: rollouts with a prompt.
    if (plan.execTest && result.exec && !execRuns_.contains(plan.file)) {
      auto prompt = codexPromptCache_.find(plan.file);
      if (prompt != codexPromptCache_.end() && prompt->second.second) execRuns_[plan.file] = *result.exec;
    }
  }
}

std::vector<SessionSummary> Sessions::listHere(double within, Date now, size_t limit, bool everything) {
  TARNWICK_ASSERT_ON_STRAND(*this);
  // A caller asking about another moment than now neither uses nor fills the cache.
  if (listCacheSeconds_ <= 0 || std::abs(now.secondsSince(clock_->now())) >= 1)
    return walkListHere(within, now, limit, everything);
  std::string key = listKey(within, limit, everything);
  if (auto it = listCache_.find(key); it != listCache_.end()) {
    if (clock_->now().secondsSince(it->second.first) < listCacheSeconds_) return it->second.second;
  }
  auto rows = walkListHere(within, now, limit, everything);
  listCache_[key] = {clock_->now(), rows};
  return rows;
}

std::vector<SessionSummary> Sessions::walkListHere(double within, Date now, size_t limit, bool everything) {
  TARNWICK_ASSERT_ON_STRAND(*this);
  const auto walked = logFilesHere(within, now);
  const std::vector<LogFile>& files = *walked;
  // The Codex titles are brought up to date once for the whole list.
  if (std::any_of(files.begin(), files.end(), [](const LogFile& f) { return f.agent == Agent::codex; })) {
    refreshCodexTitles();
    passTitlesFresh_ = true;
  }

  // Each transcript is summarised once for the whole list: nothing below changes a summary.
  std::vector<std::optional<SessionSummary>> summaries;
  summaries.reserve(files.size());
  for (const auto& f : files) summaries.push_back(summaryHere(f.agent, f.file));

  // Chats that continue under a new id are recorded before the filters look at moves.
  if (!everything) {
    // Only Claude chats are ever linked as copies.
    std::vector<std::pair<SessionSummary, Path>> summarised;
    for (size_t i = 0; i < files.size(); ++i)
      if (summaries[i] && summaries[i]->agent == Agent::claude) summarised.emplace_back(*summaries[i], files[i].file);
    linkUnrecordedCopiesHere(summarised);
  }

  std::vector<Row> rows;
  for (size_t i = 0; i < files.size(); ++i) {
    const LogFile& f = files[i];
    auto& summary = summaries[i];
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
    rows.push_back(Row{std::move(*summary), &f.file, false});
  }
  const auto cursorChats = CursorChats::list(home_, within, now);
  for (const auto& chat : cursorChats) rows.push_back(Row{cursorSummaryHere(chat, now), &chat.dir, true});

  newestFirst(rows, limit);

  for (auto& row : rows) {
    row.summary.startedByMirrow = startedInBackgroundHere(row.summary.agent, row.summary.id);
    if (row.cursor) continue;
    row.summary.working =
        runs_->running(chatKey(row.summary.agent, row.summary.id)) || workingHere(row.summary.agent, *row.file, now);
  }

  auto running = LiveTerminals::records(home_);
  if (!running.empty())
    for (auto& row : rows)
      if (liveRecordHere(row.summary, running)) row.summary.live = true;

  auto custom = custom_->summaries(within, now);
  if (!custom.empty()) {
    for (auto& s : custom) rows.push_back(Row{std::move(s), nullptr, false});
    newestFirst(rows, limit);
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
  passTitlesFresh_ = false;
  return out;
}

}  // namespace tarnwick
