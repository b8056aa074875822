#include "tui/Refresh.hpp"

#include <exception>
#include <functional>
#include <optional>

#include "base/Errors.hpp"
#include "http/Target.hpp"
#include "tui/Readers.hpp"

namespace tarnwick::tui::refresh {

namespace {

// The body of a 2xx answer, or nothing for any failure; a cancelled call ends the task.
std::optional<std::string> fetched(const ServiceClient& client, const std::string& path, double timeout,
                                   const CancelToken& cancel) {
  try {
    return client.request("GET", path, std::nullopt, timeout, cancel);
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception&) {  // expected: an unreachable or refusing service shows as offline
    return std::nullopt;
  }
}

template <class T, class Read>
std::optional<T> readOrNothing(const std::optional<std::string>& body, Read read) {
  if (!body) return std::nullopt;
  return read(*body);
}

// Clears a flag whatever way the task ends.
struct ClearOnExit {
  State& state;
  bool State::*flag;
  ~ClearOnExit() {
    std::lock_guard g(state.lock);
    state.*flag = false;
  }
};

}  // namespace

void pass(const ServiceClient& client, State& state, bool extras, const CancelToken& cancel) {
  ClearOnExit clear{state, &State::polling};
  auto chatsBody = fetched(client, "/v1/sessions", kListTimeout, cancel);
  auto chats = readOrNothing<std::vector<Chat>>(chatsBody, readers::chatList);
  auto itemsBody = fetched(client, "/v1/items?limit=100", kListTimeout, cancel);
  auto asks = readOrNothing<std::vector<Ask>>(itemsBody, readers::questions);
  std::optional<std::vector<Team>> teams;
  std::optional<std::vector<Meter>> meters;
  std::optional<std::string> mode;
  if (extras) {
    auto runsBody = fetched(client, "/v1/vesk", kListTimeout, cancel);
    teams = readOrNothing<std::vector<Team>>(runsBody, readers::teamRows);
    auto usageBody = fetched(client, "/v1/usage", kListTimeout, cancel);
    meters = readOrNothing<std::vector<Meter>>(usageBody, readers::meters);
    auto presenceBody = fetched(client, "/v1/presence", kListTimeout, cancel);
    mode = readOrNothing<std::string>(presenceBody, readers::presenceMode);
  }
  if (chats) readers::sortChats(*chats);
  std::lock_guard g(state.lock);
  if (chats) {
    state.online = true;
    state.chats = std::move(*chats);
  } else {
    state.online = false;
  }
  state.asks = asks ? std::move(*asks) : std::vector<Ask>{};
  if (extras) {
    state.teams = teams ? std::move(*teams) : std::vector<Team>{};
    state.meters = meters ? std::move(*meters) : std::vector<Meter>{};
    if (mode) state.presence = *mode;
  }
  state.loaded = true;
}

void feed(const ServiceClient& client, State& state, const std::string& agent, const std::string& id,
          const std::string& key, const CancelToken& cancel) {
  ClearOnExit clear{state, &State::fetching};
  auto body =
      fetched(client, "/v1/sessions/" + encodePathSegment(agent) + "/" + encodePathSegment(id), kFetchTimeout, cancel);
  if (!body) return;
  // A quiet chat's feed comes back the same every few seconds: what it said is in the state already.
  const size_t bodyHash = std::hash<std::string>{}(*body);
  {
    std::lock_guard g(state.lock);
    auto same = state.feedBodies.find(key);
    if (same != state.feedBodies.end() && same->second.first == bodyHash && state.feeds.count(key)) {
      state.feedSaid(key, same->second.second);
      return;
    }
  }
  auto read = readers::feed(*body);
  if (!read) return;
  std::vector<unsigned long long> hashes;
  hashes.reserve(read->entries.size());
  for (const Entry& e : read->entries) hashes.push_back(shownHash(e));
  std::lock_guard g(state.lock);
  // Entries are always stored (n, tool and detail are not in the hash); the version, which makes the
  // pane lay the feed out again, moves only when what is shown changed.
  auto& kept = state.feedHashes[key];
  const bool changed = kept != hashes || !state.feedVersions.count(key) || !state.feeds.count(key);
  state.feeds[key] = std::move(read->entries);
  if (changed) {
    kept = std::move(hashes);
    ++state.feedVersions[key];
  }
  if (read->prompt)
    state.prompts[key] = std::move(*read->prompt);
  else
    state.prompts.erase(key);
  state.streaming[key] = std::move(read->streaming);
  state.feedSaid(key, read->sending.value_or(false));
  state.feedBodies[key] = {bodyHash, read->sending.value_or(false)};
}

void team(const ServiceClient& client, State& state, const std::string& runId, const CancelToken& cancel) {
  ClearOnExit clear{state, &State::fetching};
  auto body = fetched(client, "/v1/vesk/" + encodePathSegment(runId), kFetchTimeout, cancel);
  if (!body) return;
  auto v = json::tryParse(*body);
  if (!v || !v->is_object()) return;
  TeamRun run = readers::teamRun(*v);
  std::lock_guard g(state.lock);
  state.storeTeam(runId, std::move(run));
}

}  // namespace tarnwick::tui::refresh
