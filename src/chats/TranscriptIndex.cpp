// The transcript index: locating chats' transcripts, walking the transcript folders, the Codex
// filter's answers, working state and live-copy checks. Summaries are in TranscriptSummaries.cpp.
#include "chats/TranscriptIndex.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "agents/AgentKind.hpp"
#include "base/Caught.hpp"
#include "base/Files.hpp"
#include "core/Credentials.hpp"
#include "platform/FileTree.hpp"
#include "transcripts/ChatCopies.hpp"
#include "transcripts/RecordScan.hpp"
#include "transcripts/TranscriptRecords.hpp"
#include "transcripts/TranscriptWalk.hpp"

namespace tarnwick {

namespace {

// Thirty days: how far back a chat lookup walks.
constexpr double kLookupWindow = 2'592'000;
// How long a walk answers again for the same window.
constexpr double kWalkCacheSeconds = 3;
// A receipt holds two numbers; anything longer is no receipt.
constexpr int64_t kReceiptLimit = 4096;
// A checked transcript's copies are answered again for this long; the phone polls every few seconds.
constexpr double kCopyCheckSeconds = 20;
constexpr size_t kMaxCopyChecks = 24;
// How much of a transcript's end the branch analysis reads.
constexpr int64_t kCopyTail = 3'145'728;
// Leaves written longer ago than this are no running copy.
constexpr double kLiveWithin = 180;

bool keepsTranscripts(Agent agent) { return AgentKind::of(agent).transcripts() != nullptr; }

// Whether at least `least` complete lines may carry a "timestamp" (with fractions) less than `within`
// seconds before `now`: a line the byte scan cannot read for sure counts as one.
bool mayHoldRecentTimes(std::string_view data, Date now, double within, size_t least) {
  size_t found = 0;
  for (size_t at = 0; at < data.size() && found < least;) {
    size_t nl = data.find('\n', at);
    if (nl == std::string_view::npos) break;
    std::string_view line = data.substr(at, nl - at);
    at = nl + 1;
    LineScan scan = scanLine(line);
    if (!scan.sure) {
      ++found;
      continue;
    }
    if (scan.notObject || !scan.timestamp.text) continue;
    auto t = Date::parseInternet(*scan.timestamp.text, Date::Fractions::required);
    if (t && now.secondsSince(*t) < within) ++found;
  }
  return found >= least;
}

}  // namespace

TranscriptIndex::TranscriptIndex(const Actor& actor, Path home, std::shared_ptr<Clock> clock, double listCacheSeconds,
                                 TokenUsage& tokenUsage)
    : actor_(actor),
      home_(std::move(home)),
      clock_(std::move(clock)),
      listCacheSeconds_(listCacheSeconds),
      tokenUsage_(tokenUsage),
      kept_(home_) {}

// --- transcript files ------------------------------------------------------------------------------

std::optional<TranscriptIndex::Path> TranscriptIndex::file(Agent agent, const std::string& id) {
  TARNWICK_ASSERT_ON_STRAND(actor_);
  if (!transcriptFiles::isChatID(id) || !keepsTranscripts(agent)) return std::nullopt;
  std::string key = chatKey(agent, id);
  // Only a regular file, never a link followed: the readers open it the same way.
  auto identity = [](const Path& file) -> std::optional<platform::FileIdentity> {
    auto a = platform::attributesOf(file);
    if (!a || !a->regular || a->symlink) return std::nullopt;
    return platform::FileIdentity{a->device, a->inode};
  };
  if (auto it = located_.find(key); it != located_.end()) {
    if (identity(it->second.first) == it->second.second) return it->second.first;
  }
  std::optional<Path> found;
  std::optional<platform::FileIdentity> now;
  const auto files = logFiles(kLookupWindow, clock_->now());
  for (const auto& f : *files) {
    if (f.agent == agent && transcriptFiles::sessionID(agent, f.file) == id) {
      // A walk kept for a few seconds may name a file swapped since: it is looked at again.
      now = identity(f.file);
      if (now) found = f.file;
      break;
    }
  }
  if (found)
    located_[key] = {*found, *now};
  else
    located_.erase(key);
  return found;
}

bool TranscriptIndex::cachesAt(Date now) const {
  return listCacheSeconds_ > 0 && std::abs(now.secondsSince(clock_->now())) < 1;
}

TranscriptIndex::Files TranscriptIndex::logFiles(double within, Date now) {
  TARNWICK_ASSERT_ON_STRAND(actor_);
  // A caller asking about another moment than now gets a fresh walk and leaves the cache alone.
  if (!cachesAt(now)) return walk(within, now).files;
  if (auto it = walked_.find(within); it != walked_.end()) {
    if (clock_->now().secondsSince(it->second.first) < kWalkCacheSeconds) return it->second.second.files;
  }
  auto found = walk(within, now);
  walked_[within] = {clock_->now(), found};
  return found.files;
}

TranscriptIndex::Files TranscriptIndex::listFiles(double within, Date now, ListPass& pass) {
  TARNWICK_ASSERT_ON_STRAND(actor_);
  // As logFiles, with the versions the walk's enumeration fetched.
  const bool cached = cachesAt(now);
  if (cached) {
    if (auto it = walked_.find(within); it != walked_.end()) {
      if (clock_->now().secondsSince(it->second.first) < kWalkCacheSeconds) {
        const KeptTranscripts::Found& found = it->second.second;
        pass.files = found.files;
        // The cached walk's files at their versions now: the kept folders tell when none of them
        // changed, else each is read again.
        auto again = walk(within, now);
        if (again.files == found.files) {
          pass.versions = again.versions;
        } else {
          auto versions = std::make_shared<std::vector<LogVersion>>();
          versions->reserve(found.files->size());
          for (const auto& f : *found.files) versions->push_back(LogVersion::of(f.file));
          pass.versions = std::move(versions);
        }
        return pass.files;
      }
    }
  }
  auto found = walk(within, now);
  if (cached) walked_[within] = {clock_->now(), found};
  pass.files = found.files;
  pass.versions = found.versions;
  return found.files;
}

void TranscriptIndex::forgetWalks() {
  TARNWICK_ASSERT_ON_STRAND(actor_);
  walked_.clear();
}

KeptTranscripts::Found TranscriptIndex::walk(double within, Date now) { return kept_.walk(within, now); }

// --- the Codex filter ------------------------------------------------------------------------------

bool TranscriptIndex::hasCodexPrompt(const Path& file, const ListPass* pass) {
  TARNWICK_ASSERT_ON_STRAND(actor_);
  LogVersion version = versionOf(file, pass);
  if (auto it = codexPromptCache_.find(file); it != codexPromptCache_.end()) {
    const auto& [seen, found] = it->second;
    if (seen == version) return found;
    // A prompt stays in a file that only grew.
    if (found && version.size >= seen.size) return true;
  }
  ReadPlan plan;
  plan.agent = Agent::codex;
  plan.file = file;
  plan.version = version;
  plan.promptTest = true;
  bool found = readTranscript(plan, home_).holdsPrompt.value_or(false);
  codexPromptCache_[file] = {version, found};
  ++changes_;
  return found;
}

bool TranscriptIndex::isExecRun(const Path& file) {
  TARNWICK_ASSERT_ON_STRAND(actor_);
  if (auto it = execRuns_.find(file); it != execRuns_.end()) return it->second;
  ReadPlan plan;
  plan.agent = Agent::codex;
  plan.file = file;
  plan.execTest = true;
  bool exec = readTranscript(plan, home_).exec.value_or(false);
  execRuns_[file] = exec;
  ++changes_;
  return exec;
}

void TranscriptIndex::planCodexTests(std::optional<ReadPlan>& plan, Agent agent, const Path& file, std::string id,
                                     const LogVersion& version) const {
  bool known = false, found = false;
  if (auto it = codexPromptCache_.find(file); it != codexPromptCache_.end()) {
    const auto& [seen, held] = it->second;
    if (seen == version) {
      known = true;
      found = held;
    } else if (held && version.size >= seen.size) {
      known = found = true;
    }
  }
  bool exec = !execRuns_.contains(file) && (!known || found);
  if (!known || exec) {
    if (!plan) {
      plan.emplace();
      plan->agent = agent;
      plan->file = file;
      plan->id = std::move(id);
      plan->version = version;
    }
    plan->promptTest = !known;
    plan->execTest = exec;
  }
}

void TranscriptIndex::applyRead(const ReadPlan& plan, ReadResult& result) {
  TARNWICK_ASSERT_ON_STRAND(actor_);
  if (plan.summary) applySummary(plan, result);
  if (plan.promptTest && result.holdsPrompt) {
    codexPromptCache_[plan.file] = {plan.version, *result.holdsPrompt};
    ++changes_;
  }
  // The unattended-run test is kept only where the list will ask it: rollouts with a prompt.
  if (plan.execTest && result.exec && !execRuns_.contains(plan.file)) {
    auto prompt = codexPromptCache_.find(plan.file);
    if (prompt != codexPromptCache_.end() && prompt->second.second) {
      execRuns_[plan.file] = *result.exec;
      ++changes_;
    }
  }
}

// --- working state ---------------------------------------------------------------------------------

bool TranscriptIndex::working(Agent agent, const Path& url, Date now) {
  TARNWICK_ASSERT_ON_STRAND(actor_);
  LogVersion version = LogVersion::of(url);
  if (auto it = progress_.find(url); it != progress_.end()) {
    const auto& [seen, state] = it->second;
    if (seen == version && (!state.expiresAt || now < *state.expiresAt)) return state.working;
  }
  // A receipt is only ever a small regular file; anything else (a folder, a pipe, a link) is none.
  Path receiptFile = stopReceipt(home_, url);
  std::optional<LogVersion> receipt;
  if (auto a = platform::attributesOf(receiptFile); a && a->regular && !a->symlink && a->size <= kReceiptLimit)
    receipt = LogVersion::fromReceipt(platform::readAt(receiptFile, 0, kReceiptLimit));
  turnMarks::TurnState state;
  if (receipt && *receipt == version) {
    state = turnMarks::TurnState{};
  } else {
    // The transcript changed since the stop: the records decide again. A failed delete is harmless.
    if (receipt) ::unlink(receiptFile.c_str());
    state = turnProgress(agent, url, now);
  }
  progress_[url] = {version, state};
  return state.working;
}

turnMarks::TurnState TranscriptIndex::turnProgress(Agent agent, const Path& url, Date now) const {
  auto a = platform::attributesOf(url);
  int64_t size = a ? a->size : 0;
  for (auto [from, length] : turnMarks::tailWindows(size)) {
    // One byte more in front tells whether the window starts at a line's start; a cut first line is
    // no record.
    int64_t lead = from > 0 ? 1 : 0;
    transcriptFiles::Slice slice = transcriptFiles::read(url, from - lead, length + lead);
    std::string_view data(slice.data);
    int64_t base = from;
    if (lead) {
      if (data.empty()) continue;
      bool whole = data.front() == '\n';
      data.remove_prefix(1);
      if (!whole) {
        size_t nl = data.find('\n');
        if (nl == std::string_view::npos) continue;
        data.remove_prefix(nl + 1);
        base += static_cast<int64_t>(nl + 1);
      }
    }
    if (auto state = turnMarks::turnState(agent, transcriptRecords::lines(data, base), now)) return *state;
  }
  return turnMarks::TurnState{};
}

TranscriptIndex::Path TranscriptIndex::stopReceipt(const Path& home, const Path& url) {
  return home / ".tarnwick" / "chat-stops" / (Credentials::hash(url.string()) + ".json");
}

void TranscriptIndex::markStopped(const Path& transcript) {
  TARNWICK_ASSERT_ON_STRAND(actor_);
  LogVersion version = LogVersion::of(transcript);
  progress_[transcript] = {version, turnMarks::TurnState{false, std::nullopt}};
  try {
    Path receipt = stopReceipt(home_, transcript);
    files::ensureFolder(receipt.parent_path());
    files::atomicWrite(receipt, version.receipt(), 0600);
  } catch (...) {
    // The stop still counts; only the turn's mark is lost.
    logCaught("stop receipt");
  }
}

// --- live copies -----------------------------------------------------------------------------------

std::optional<std::vector<ChatCopy>> TranscriptIndex::copies(const Path& file, Date now) {
  TARNWICK_ASSERT_ON_STRAND(actor_);
  if (auto it = copyChecks_.find(file); it != copyChecks_.end()) {
    double age = now.secondsSince(it->second.first);
    if (age >= 0 && age < kCopyCheckSeconds) return it->second.second;
  }
  int64_t size = 0;
  if (auto a = platform::attributesOf(file, true)) size = a->size;
  int64_t from = std::max<int64_t>(0, size - kCopyTail);
  transcriptFiles::Slice tail = transcriptFiles::read(file, from, kCopyTail);
  // Two running copies need two leaves written within the last minutes: a tail without two lines
  // that may carry such a time is answered without parsing it (most chats most of the time).
  std::optional<std::vector<ChatCopy>> found;
  if (mayHoldRecentTimes(tail.data, now, kLiveWithin, 2))
    found = chatCopies::copies(transcriptRecords::lines(tail.data, tail.offset), now, kLiveWithin);
  copyChecks_[file] = {now, found};
  if (copyChecks_.size() > kMaxCopyChecks) {
    // The entry checked longest ago makes room.
    auto oldest = copyChecks_.end();
    for (auto it = copyChecks_.begin(); it != copyChecks_.end(); ++it) {
      if (it->first == file) continue;
      if (oldest == copyChecks_.end() || it->second.first < oldest->second.first) oldest = it;
    }
    if (oldest != copyChecks_.end()) copyChecks_.erase(oldest);
  }
  return found;
}

}  // namespace tarnwick
