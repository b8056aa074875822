// What the chat list leaves out and marks: hidden chats, chats the service started itself, Codex
// rollouts without a typed prompt or from unattended runs, and the Claude desktop app's records.
#include <algorithm>

#include "base/Files.hpp"
#include "chats/LiveMatcher.hpp"
#include "chats/Sessions.hpp"
#include "transcripts/RecordFields.hpp"

namespace tarnwick {

namespace {

constexpr const char* kHiddenFile = "hidden-chats.json";
constexpr const char* kBackgroundFile = "background-chats.json";
constexpr size_t kHiddenKept = 5000;
constexpr size_t kBackgroundKept = 500;
constexpr size_t kDesktopRecords = 400;
constexpr double kDesktopSeconds = 30;

}  // namespace

Sessions::RecentKeys& Sessions::loadedKeys(std::optional<RecentKeys>& keys, const char* file) {
  if (keys) return *keys;
  keys.emplace();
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

void Sessions::saveKeys(const RecentKeys& keys, const char* file, size_t limit) {
  // The most recently added keys survive the cut; the file holds them sorted.
  size_t from = keys.order.size() > limit ? keys.order.size() - limit : 0;
  std::vector<std::string> kept(keys.order.begin() + static_cast<std::ptrdiff_t>(from), keys.order.end());
  std::sort(kept.begin(), kept.end());
  json::Value array = json::Value::array();
  for (auto& k : kept) array.push_back(std::move(k));
  try {
    files::ensureFolder(home_ / ".tarnwick");
    files::atomicWrite(home_ / ".tarnwick" / file, json::encode(array), 0644);
  } catch (const std::exception&) {
    // The set in memory keeps the change; the next save tries again.
  }
}

bool Sessions::isHiddenHere(Agent agent, const std::string& id) {
  return loadedKeys(hiddenChats_, kHiddenFile).members.count(chatKey(agent, id)) > 0;
}

void Sessions::setHiddenHere(Agent agent, const std::string& id, bool hidden) {
  RecentKeys& keys = loadedKeys(hiddenChats_, kHiddenFile);
  std::string key = chatKey(agent, id);
  if (hidden) {
    if (keys.members.insert(key).second) keys.order.push_back(key);
  } else if (keys.members.erase(key) > 0) {
    keys.order.erase(std::find(keys.order.begin(), keys.order.end(), key));
  }
  listCache_.clear();
  walked_.clear();
  live_->forgetRecentChats();
  saveKeys(keys, kHiddenFile, kHiddenKept);
}

bool Sessions::startedInBackgroundHere(Agent agent, const std::string& id) {
  return loadedKeys(backgroundChats_, kBackgroundFile).members.count(chatKey(agent, id)) > 0;
}

void Sessions::rememberBackgroundHere(Agent agent, const std::string& id) {
  RecentKeys& keys = loadedKeys(backgroundChats_, kBackgroundFile);
  std::string key = chatKey(agent, id);
  if (keys.members.insert(key).second) keys.order.push_back(key);
  saveKeys(keys, kBackgroundFile, kBackgroundKept);
}

bool Sessions::hasCodexPromptHere(const Path& file) {
  LogVersion version = versionHere(file);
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
  return found;
}

bool Sessions::isExecRunHere(const Path& file) {
  if (auto it = execRuns_.find(file); it != execRuns_.end()) return it->second;
  ReadPlan plan;
  plan.agent = Agent::codex;
  plan.file = file;
  plan.execTest = true;
  bool exec = readTranscript(plan, home_).exec.value_or(false);
  execRuns_[file] = exec;
  return exec;
}

std::map<std::string, ClaudeDesktop::Record> Sessions::desktopRecordsHere(Date now) {
  if (desktopCache_ && now.secondsSince(desktopCache_->first) < kDesktopSeconds) return desktopCache_->second;
  desktopCache_.emplace(now, ClaudeDesktop::records(home_, kDesktopRecords));
  return desktopCache_->second;
}

asio::awaitable<bool> Sessions::isHidden(Agent agent, std::string id) {
  return onStrand(isHiddenBody(agent, std::move(id)));
}
asio::awaitable<bool> Sessions::isHiddenBody(Agent agent, std::string id) { co_return isHiddenHere(agent, id); }

asio::awaitable<void> Sessions::setHidden(Agent agent, std::string id, bool hidden) {
  return onStrand(setHiddenBody(agent, std::move(id), hidden));
}
asio::awaitable<void> Sessions::setHiddenBody(Agent agent, std::string id, bool hidden) {
  setHiddenHere(agent, id, hidden);
  co_return;
}

asio::awaitable<bool> Sessions::startedInBackground(Agent agent, std::string id) {
  return onStrand(startedInBackgroundBody(agent, std::move(id)));
}
asio::awaitable<bool> Sessions::startedInBackgroundBody(Agent agent, std::string id) {
  co_return startedInBackgroundHere(agent, id);
}

asio::awaitable<void> Sessions::rememberBackground(Agent agent, std::string id) {
  return onStrand(rememberBackgroundBody(agent, std::move(id)));
}
asio::awaitable<void> Sessions::rememberBackgroundBody(Agent agent, std::string id) {
  rememberBackgroundHere(agent, id);
  co_return;
}

asio::awaitable<bool> Sessions::hasCodexPrompt(Path file) { return onStrand(hasCodexPromptBody(std::move(file))); }
asio::awaitable<bool> Sessions::hasCodexPromptBody(Path file) { co_return hasCodexPromptHere(file); }

asio::awaitable<bool> Sessions::isExecRun(Path file) { return onStrand(isExecRunBody(std::move(file))); }
asio::awaitable<bool> Sessions::isExecRunBody(Path file) { co_return isExecRunHere(file); }

}  // namespace tarnwick
