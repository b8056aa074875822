// Chats that continue elsewhere: moves recorded between chat ids, copies of a Claude transcript that
// carry a chat on under a new id, and a transcript two running copies of the agent write at once.
#include <dirent.h>

#include <algorithm>
#include <memory>

#include "chats/LiveMatcher.hpp"
#include "chats/LiveTerminals.hpp"
#include "chats/MovedChats.hpp"
#include "chats/Sessions.hpp"
#include "platform/FileTree.hpp"
#include "transcripts/ChatCopies.hpp"
#include "transcripts/RecordFields.hpp"
#include "transcripts/RecordScan.hpp"
#include "transcripts/TranscriptFiles.hpp"
#include "transcripts/TranscriptRecords.hpp"

namespace tarnwick {

namespace {

using namespace fields;

// A checked transcript's copies are answered again for this long; the phone polls every few seconds.
constexpr double kCopyCheckSeconds = 20;
constexpr size_t kMaxCopyChecks = 24;
// How much of a transcript's end the branch analysis reads.
constexpr int64_t kCopyTail = 3'145'728;
// Leaves written longer ago than this are no running copy.
constexpr double kLiveWithin = 180;
// A copy may be created a little before the moment the caller started waiting for it.
constexpr double kCreationSlack = 60;
constexpr size_t kSmallestGroup = 2;
constexpr size_t kLargestGroup = 8;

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

// --- public operations -----------------------------------------------------------------------------

asio::awaitable<std::optional<std::string>> Sessions::movedTo(Agent agent, std::string id) {
  return onStrand(movedToBody(agent, std::move(id)));
}
asio::awaitable<std::optional<std::string>> Sessions::movedToBody(Agent agent, std::string id) {
  co_return movedToHere(agent, id);
}

asio::awaitable<void> Sessions::setMoved(Agent agent, std::string from, std::string to) {
  return onStrand(setMovedBody(agent, std::move(from), std::move(to)));
}
asio::awaitable<void> Sessions::setMovedBody(Agent agent, std::string from, std::string to) {
  setMovedHere(agent, from, to);
  co_return;
}

asio::awaitable<std::optional<std::string>> Sessions::continuation(Agent agent, std::string of, Date since) {
  return onStrand(continuationBody(agent, std::move(of), since));
}
asio::awaitable<std::optional<std::string>> Sessions::continuationBody(Agent agent, std::string of, Date since) {
  co_return continuationHere(agent, of, since);
}

asio::awaitable<void> Sessions::linkUnrecordedCopies(std::vector<std::pair<SessionSummary, Path>> list) {
  return onStrand(linkUnrecordedCopiesBody(std::move(list)));
}
asio::awaitable<void> Sessions::linkUnrecordedCopiesBody(std::vector<std::pair<SessionSummary, Path>> list) {
  linkUnrecordedCopiesHere(list);
  co_return;
}

asio::awaitable<std::optional<std::vector<ChatCopy>>> Sessions::copies(Path file, Date now) {
  return onStrand(copiesBody(std::move(file), now));
}
asio::awaitable<std::optional<std::vector<ChatCopy>>> Sessions::copiesBody(Path file, Date now) {
  co_return copiesHere(file, now);
}

// --- on the strand ---------------------------------------------------------------------------------

std::optional<std::string> Sessions::movedToHere(Agent agent, const std::string& id) {
  TARNWICK_ASSERT_ON_STRAND(*this);
  // One attribute read per call (per list while a list is built); the file is read again only when
  // another writer changed it.
  if (!(passMoves_ && passMovesRead_)) {
    std::optional<Date> stamp;
    if (auto a = platform::attributesOf(MovedChats::file(home_), true)) stamp = a->modifiedAt;
    if (stamp != movedStamp_) {
      movedStamp_ = stamp;
      movedChats_ = MovedChats::read(home_);
    }
    passMovesRead_ = passMoves_;
  }
  if (movedChats_.empty()) return std::nullopt;
  auto modified = [this, agent](const std::string& member) -> std::optional<Date> {
    auto file = fileHere(agent, member);
    if (!file) return std::nullopt;
    auto a = platform::attributesOf(*file, true);
    return a ? a->modifiedAt : std::nullopt;
  };
  std::string head = MovedChats::head(agentName(agent), id, movedChats_, modified);
  if (head == id) return std::nullopt;
  return head;
}

void Sessions::setMovedHere(Agent agent, const std::string& from, const std::string& to) {
  TARNWICK_ASSERT_ON_STRAND(*this);
  MovedChats::record(agentName(agent), from, to, home_);
  movedStamp_.reset();
  passMovesRead_ = false;
  listCache_.clear();
  walked_.clear();
  live_->forgetRecentChats();
}

std::optional<std::string> Sessions::continuationHere(Agent agent, const std::string& of, Date since) {
  TARNWICK_ASSERT_ON_STRAND(*this);
  if (agent != Agent::claude) return std::nullopt;
  auto transcript = fileHere(agent, of);
  if (!transcript) return std::nullopt;
  const Path folder = transcript->parent_path();
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), &::closedir);
  if (!dir) return std::nullopt;
  const Date earliest = since.addingSeconds(-kCreationSlack);
  std::optional<std::pair<std::string, Date>> best;
  while (struct dirent* e = ::readdir(dir.get())) {
    Path candidate = folder / e->d_name;
    if (candidate.extension() != ".jsonl") continue;
    std::string id = candidate.stem().string();
    if (id == of) continue;
    auto a = platform::attributesOf(candidate, true);
    if (!a) continue;
    // Birth time where the file system records one; elsewhere the modification time stands in for
    // it, which a copy still being written keeps recent.
    std::optional<Date> created = a->createdAt ? a->createdAt : a->modifiedAt;
    if (!created || *created < earliest) continue;
    if (!LiveTerminals::isFork(candidate, *transcript)) continue;
    Date when = a->modifiedAt.value_or(*created);
    if (!best || when > best->second) best = {std::move(id), when};
  }
  if (!best) return std::nullopt;
  return best->first;
}

void Sessions::linkUnrecordedCopiesHere(const std::vector<std::pair<SessionSummary, Path>>& list) {
  TARNWICK_ASSERT_ON_STRAND(*this);
  // Chats of one folder whose titles match but for a " (n)" are the candidates; comparing every pair
  // of the listing would read gigabytes.
  std::map<std::string, std::vector<const std::pair<SessionSummary, Path>*>> groups;
  std::vector<std::string> order;
  for (const auto& row : list) {
    const SessionSummary& chat = row.first;
    if (chat.agent != Agent::claude || transcriptRecords::isTeamChat(chat.title)) continue;
    std::string key = row.second.parent_path().string() + "|" + withoutCopyNumber(chat.title);
    auto& group = groups[key];
    if (group.empty()) order.push_back(key);
    group.push_back(&row);
  }
  bool recorded = false;
  for (const auto& key : order) {
    const auto& group = groups[key];
    if (group.size() < kSmallestGroup || group.size() > kLargestGroup) continue;
    MovedChats::Map moved = MovedChats::read(home_);
    for (size_t i = 0; i < group.size(); ++i) {
      for (size_t j = i + 1; j < group.size(); ++j) {
        const auto* a = group[i];
        const auto* b = group[j];
        if (a->first.id == b->first.id) continue;
        if (b->first.id < a->first.id) std::swap(a, b);
        // Each pair once per run of the service, whatever the answer.
        if (!forkChecked_.insert(a->first.id + "|" + b->first.id).second) continue;
        if (MovedChats::family("claude", a->first.id, moved).contains(b->first.id)) continue;
        if (!LiveTerminals::isFork(a->second, b->second) && !LiveTerminals::isFork(b->second, a->second)) continue;
        // From the older chat to the newer one; the smaller id counts as older on equal times.
        const auto* from = b->first.updatedAt < a->first.updatedAt ? b : a;
        const auto* to = from == a ? b : a;
        MovedChats::record("claude", from->first.id, to->first.id, home_);
        MovedChats::apply(moved, "claude", from->first.id, to->first.id);
        recorded = true;
      }
    }
  }
  if (recorded) {
    movedStamp_.reset();
    passMovesRead_ = false;
  }
}

std::optional<std::vector<ChatCopy>> Sessions::copiesHere(const Path& file, Date now) {
  TARNWICK_ASSERT_ON_STRAND(*this);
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
