// What the chat list leaves out and marks: hidden chats, chats the service started itself, chats that
// moved (recorded moves and unrecorded copies of Claude chats), and the Claude desktop app's records.
#include <algorithm>

#include "agents/AgentKind.hpp"
#include "base/Files.hpp"
#include "chats/ChatListing.hpp"
#include "chats/LiveTerminals.hpp"
#include "chats/MovedChats.hpp"
#include "platform/FileTree.hpp"
#include "transcripts/RecordFields.hpp"
#include "transcripts/TranscriptRecords.hpp"

namespace tarnwick {

namespace {

constexpr const char* kHiddenFile = "hidden-chats.json";
constexpr const char* kBackgroundFile = "background-chats.json";
constexpr size_t kHiddenKept = 5000;
constexpr size_t kBackgroundKept = 500;
constexpr size_t kDesktopRecords = 400;
constexpr double kDesktopSeconds = 30;
// The sizes of a group of same-titled chats of one folder that is tested for copies.
constexpr size_t kSmallestGroup = 2;
constexpr size_t kLargestGroup = 8;

}  // namespace

// --- hidden and background chats -------------------------------------------------------------------

ChatListing::RecentKeys& ChatListing::loadedKeys(std::optional<RecentKeys>& keys, const char* file) {
  if (keys) return *keys;
  keys.emplace();
  ++changes_;
  std::optional<std::string> bytes;
  try {
    bytes = files::read(home_ / ".tarnwick" / file);
  } catch (const std::exception&) {
  }
  // A missing, unreadable or undecodable file is an empty set; its order is the file's (sorted).
  if (auto value = bytes ? json::tryParse(*bytes) : std::nullopt; value && value->is_array()) {
    bool strings = std::all_of(value->begin(), value->end(), [](const json::Value& v) { return v.is_string(); });
    if (strings)
      for (const auto& v : *value)
        if (keys->members.insert(v.get<std::string>()).second) keys->order.push_back(v.get<std::string>());
  }
  return *keys;
}

void ChatListing::saveKeys(const RecentKeys& keys, const char* file, size_t limit) {
  // The most recently added keys survive the cut; the file holds them sorted.
  size_t from = keys.order.size() > limit ? keys.order.size() - limit : 0;
  std::vector<std::string> kept(keys.order.begin() + static_cast<std::ptrdiff_t>(from), keys.order.end());
  std::sort(kept.begin(), kept.end());
  json::Value array = json::Value::array();
  for (auto& k : kept) array.push_back(std::move(k));
  // A failure goes to the caller, which decides whether memory keeps the change.
  files::ensureFolder(home_ / ".tarnwick");
  files::atomicWrite(home_ / ".tarnwick" / file, json::encode(array));
}

void ChatListing::removeLeftoverTemporaries(const Path& home, std::chrono::system_clock::time_point before) {
  for (const char* file : {kHiddenFile, kBackgroundFile})
    files::removeLeftoverTemporaries(home / ".tarnwick", file, before);
}

bool ChatListing::isHidden(Agent agent, const std::string& id) {
  return loadedKeys(hiddenChats_, kHiddenFile).members.count(chatKey(agent, id)) > 0;
}

void ChatListing::setHidden(Agent agent, const std::string& id, bool hidden) {
  TARNWICK_ASSERT_ON_STRAND(actor_);
  RecentKeys& keys = loadedKeys(hiddenChats_, kHiddenFile);
  std::string key = chatKey(agent, id);
  RecentKeys before = keys;
  if (hidden) {
    if (keys.members.insert(key).second) keys.order.push_back(key);
  } else if (keys.members.erase(key) > 0) {
    keys.order.erase(std::find(keys.order.begin(), keys.order.end(), key));
  }
  try {
    saveKeys(keys, kHiddenFile, kHiddenKept);
  } catch (...) {
    // Not on disk, so not done: the route answers with the failure and the list stays as it was.
    keys = std::move(before);
    throw;
  }
  ++changes_;
}

bool ChatListing::startedInBackground(Agent agent, const std::string& id) {
  return loadedKeys(backgroundChats_, kBackgroundFile).members.count(chatKey(agent, id)) > 0;
}

void ChatListing::rememberBackground(Agent agent, const std::string& id) {
  TARNWICK_ASSERT_ON_STRAND(actor_);
  RecentKeys& keys = loadedKeys(backgroundChats_, kBackgroundFile);
  std::string key = chatKey(agent, id);
  if (keys.members.insert(key).second) keys.order.push_back(key);
  ++changes_;
  try {
    saveKeys(keys, kBackgroundFile, kBackgroundKept);
  } catch (const std::exception&) {
    // The chat runs whatever the disk says: memory keeps the mark and the next save writes it.
  }
}

std::map<std::string, ClaudeDesktop::Record> ChatListing::desktopRecords(Date now) {
  if (desktopCache_ && now.secondsSince(desktopCache_->first) < kDesktopSeconds) return desktopCache_->second;
  desktopCache_.emplace(now, ClaudeDesktop::records(home_, kDesktopRecords));
  return desktopCache_->second;
}

// --- moves -----------------------------------------------------------------------------------------

std::optional<std::string> ChatListing::movedTo(Agent agent, const std::string& id, ListPass* pass) {
  TARNWICK_ASSERT_ON_STRAND(actor_);
  refreshMoves(pass);
  if (movedChats_.empty()) return std::nullopt;
  MovedDates* dates = pass ? pass->movedDates : nullptr;
  auto modified = [this, agent, dates](const std::string& member) {
    auto when = transcriptModified(agent, member);
    if (dates) dates->emplace_back(agent, member, when);
    return when;
  };
  std::string head = MovedChats::head(agentName(agent), id, movedChats_, modified);
  if (head == id) return std::nullopt;
  return head;
}

void ChatListing::refreshMoves(ListPass* pass) {
  // One attribute read per call (per list while a list is built); the file is read again only when
  // another writer changed it.
  const bool once = pass && pass->movesOnce;
  if (once && pass->movesReadAt == movesRecorded_) return;
  std::optional<Date> stamp;
  if (auto a = platform::attributesOf(MovedChats::file(home_), true)) stamp = a->modifiedAt;
  if (stamp != movedStamp_) {
    movedStamp_ = stamp;
    movedChats_ = MovedChats::read(home_);
    ++changes_;
  }
  if (once) pass->movesReadAt = movesRecorded_;
}

std::optional<Date> ChatListing::transcriptModified(Agent agent, const std::string& id) {
  auto file = index_.file(agent, id);
  if (!file) return std::nullopt;
  auto a = platform::attributesOf(*file, true);
  return a ? a->modifiedAt : std::nullopt;
}

bool ChatListing::sameDates(const MovedDates& dates) {
  for (const auto& [agent, id, when] : dates)
    if (transcriptModified(agent, id) != when) return false;
  return true;
}

void ChatListing::setMoved(Agent agent, const std::string& from, const std::string& to) {
  TARNWICK_ASSERT_ON_STRAND(actor_);
  MovedChats::record(agentName(agent), from, to, home_);
  movesChanged();
}

void ChatListing::movesChanged() {
  movedStamp_.reset();
  ++movesRecorded_;
  ++changes_;
}

void ChatListing::linkUnrecordedCopies(const std::vector<std::pair<SessionSummary, Path>>& list) {
  TARNWICK_ASSERT_ON_STRAND(actor_);
  // Chats of one folder whose titles match but for a " (n)" are the candidates; comparing every pair
  // of the listing would read gigabytes.
  std::map<std::string, std::vector<const std::pair<SessionSummary, Path>*>> groups;
  std::vector<std::string> order;
  for (const auto& row : list) {
    const SessionSummary& chat = row.first;
    if (!AgentKind::of(chat.agent).continuesInCopies() || transcriptRecords::isTeamChat(chat.title)) continue;
    std::string key = row.second.parent_path().string() + "|" + fields::withoutCopyNumber(chat.title);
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
        std::string pair = a->first.id + "|" + b->first.id;
        if (forkChecked_.contains(pair)) continue;
        forkChecked_.put(pair, true);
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
  if (recorded) movesChanged();
}

}  // namespace tarnwick
