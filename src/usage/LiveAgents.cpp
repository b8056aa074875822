#include "usage/LiveAgents.hpp"

#include <algorithm>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <map>
#include <set>

#include "base/Files.hpp"
#include "base/Text.hpp"
#include "core/GitInfo.hpp"
#include "core/ProjectName.hpp"
#include "core/Store.hpp"
#include "usage/CodexEventCache.hpp"

namespace tarnwick {

namespace {

constexpr size_t kLastCharacters = 240;
constexpr double kStartCounts = 1200;

int rank(LiveAgent::State s) {
  switch (s) {
    case LiveAgent::State::waiting:
      return 3;
    case LiveAgent::State::working:
      return 2;
    case LiveAgent::State::finished:
      return 1;
    case LiveAgent::State::idle:
      return 0;
  }
  return 0;
}

std::string label(LiveAgent::State s) {
  switch (s) {
    case LiveAgent::State::working:
      return "Working";
    case LiveAgent::State::finished:
      return "Finished";
    case LiveAgent::State::idle:
      return "Idle";
    case LiveAgent::State::waiting:
      break;
  }
  return "Waiting";
}

std::string waitingLine(Agent agent) {
  std::string word(agentName(agent));
  if (!word.empty()) word[0] = static_cast<char>(word[0] - 'a' + 'A');
  return word + " is waiting for you";
}

std::string displayPath(const std::string& folder, const std::string& home) {
  if (folder == home) return "~";
  if (folder.size() > home.size() && folder.starts_with(home) && folder[home.size()] == '/')
    return "~" + folder.substr(home.size());
  return folder;
}

bool endsWith(std::string_view s, std::string_view end) { return s.size() >= end.size() && s.ends_with(end); }

asio::awaitable<std::vector<AgentProcess>> scanHere() { co_return LocalAgentProcesses::scan(); }

asio::awaitable<std::vector<AgentProcess>> scanOn(Executor blocking) {
  auto scan = [] { return LocalAgentProcesses::scan(); };
  std::vector<AgentProcess> found = co_await offload(std::move(blocking), scan);
  co_return found;
}

}  // namespace

// --- the record --------------------------------------------------------------------------------

// --- the rules ---------------------------------------------------------------------------------

LiveAgent::State LiveAgents::state(const std::optional<AgentEvent>& newest, bool asking, Date now) {
  using State = LiveAgent::State;
  if (asking) return State::waiting;
  if (!newest) return State::idle;
  switch (newest->event) {
    case AgentEvent::Kind::stop:
      return State::finished;
    case AgentEvent::Kind::start: {
      double age = now.secondsSince(newest->t);
      return age < kStartCounts ? State::working : State::idle;
    }
    case AgentEvent::Kind::notification:
      break;
  }
  std::string message = text::lower(newest->message.value_or(""));
  if (message == "finished" || endsWith(message, " finished")) return State::finished;
  if (message.find("waiting for your input") != std::string::npos) return State::idle;
  if (message.find("is idle") != std::string::npos) return State::idle;
  return State::waiting;
}

LiveAgentsResponse LiveAgents::resolve(const std::vector<AgentProcess>& processes, const std::vector<Item>& items,
                                       const std::vector<AgentEvent>& events, const std::filesystem::path& home,
                                       Date now) {
  std::map<int32_t, const AgentProcess*> byPid;
  for (const auto& p : processes) byPid.emplace(p.pid, &p);
  std::vector<const AgentProcess*> sorted;
  sorted.reserve(processes.size());
  for (const auto& p : processes) sorted.push_back(&p);
  std::stable_sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->pid < b->pid; });
  const std::string homePath = files::standardize(home.string());

  std::vector<LiveAgent> entries;
  for (const AgentProcess* p : sorted) {
    if (!p->agent || *p->agent == Agent::script || p->isMirrowMCP) continue;
    const Agent agent = *p->agent;

    // Only the outermost process of an agent is listed; one under the agent tool server is the
    // server's own, and one under the service was started from the phone.
    bool skip = false, fromPhone = false;
    std::set<int32_t> visited{p->pid};
    int32_t next = p->parentPID;
    while (!visited.count(next)) {
      auto found = byPid.find(next);
      if (found == byPid.end()) break;
      visited.insert(next);
      const AgentProcess& a = *found->second;
      if (a.isMirrowMCP || (a.agent && *a.agent == agent)) {
        skip = true;
        break;
      }
      if (a.isMirrowService) fromPhone = true;
      next = a.parentPID;
    }
    if (skip) continue;

    const std::string folder = p->workingDirectory.value_or("");
    LiveAgent e;
    e.agent = agent;
    e.project = ProjectName::of(folder);
    e.path = folder.empty() ? std::string() : displayPath(folder, homePath);

    const AgentEvent* newest = nullptr;
    for (const auto& ev : events)
      if (ev.agent == agent && ev.project == e.project && (!newest || ev.t >= newest->t)) newest = &ev;
    const Item* asking = nullptr;
    for (const auto& item : items) {
      if (item.kind != Item::Kind::ask || item.status != Item::Status::waiting) continue;
      if (item.expiresAt && !(*item.expiresAt > now)) continue;
      if (item.from.agent != agent || item.from.project != e.project) continue;
      if (!asking || item.createdAt > asking->createdAt) asking = &item;
    }

    e.state = fromPhone && !asking ? LiveAgent::State::working
                                   : state(newest ? std::optional<AgentEvent>(*newest) : std::nullopt, asking, now);
    std::string last;
    if (asking)
      last = asking->title;
    else if (newest && newest->message && !newest->message->empty())
      last = *newest->message;
    else if (e.state == LiveAgent::State::waiting)
      last = waitingLine(agent);
    else
      last = label(e.state);
    e.last = text::prefix(last, kLastCharacters);
    e.id = std::string(agentName(agent)) + "-" + std::to_string(p->pid);
    e.name = std::string(agentProductName(agent));
    e.pid = p->pid;
    e.startedAt = p->startedAt;
    e.since = newest ? newest->t : p->startedAt;
    if (asking) e.waitingItemId = asking->id;
    if (fromPhone) e.fromPhone = true;
    if (!folder.empty()) e.branch = GitInfo::branch(folder);
    entries.push_back(std::move(e));
  }

  // One entry per agent and project: the first keeps its place, a later one of a higher state takes
  // it over.
  LiveAgentsResponse out;
  out.now = now;
  std::map<std::string, size_t> places;
  for (auto& e : entries) {
    std::string key = std::string(agentName(e.agent)) + "|" + e.project;
    auto [it, added] = places.emplace(key, out.agents.size());
    if (added)
      out.agents.push_back(std::move(e));
    else if (rank(e.state) > rank(out.agents[it->second].state))
      out.agents[it->second] = std::move(e);
  }
  return out;
}

// --- the actor ---------------------------------------------------------------------------------

// One scan in progress, shared by every caller that arrives while it runs; its end wakes them all.
struct LiveAgents::Scan {
  explicit Scan(const Actor::Strand& strand) : done(strand) { done.expires_at(asio::steady_timer::time_point::max()); }
  asio::steady_timer done;
  bool finished = false;
  std::vector<AgentProcess> processes;
  std::exception_ptr error;
};

LiveAgents::LiveAgents(Executor ex, std::filesystem::path home, std::optional<Executor> blocking,
                       std::shared_ptr<Clock> clock, Source source)
    : Actor(std::move(ex)),
      home_(std::move(home)),
      blocking_(std::move(blocking)),
      clock_(std::move(clock)),
      source_(std::move(source)) {
  if (!source_) {
    auto pool = blocking_;
    source_ = [pool]() { return pool ? scanOn(*pool) : scanHere(); };
  }
}

asio::awaitable<LiveAgentsResponse> LiveAgents::listing(std::shared_ptr<Store> store) {
  return onStrand(listingHere(std::move(store)));
}

asio::awaitable<std::vector<AgentProcess>> LiveAgents::processes() {
  if (cache_ && clock_->monotonic() - cache_->at < kReuse) co_return cache_->processes;
  if (scanning_) {
    std::shared_ptr<Scan> scan = scanning_;
    while (!scan->finished) {
      std::error_code ec;
      co_await scan->done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (scan->error) std::rethrow_exception(scan->error);
    co_return scan->processes;
  }
  auto scan = std::make_shared<Scan>(strand());
  scanning_ = scan;
  std::vector<AgentProcess> found;
  std::exception_ptr error;
  try {
    auto task = source_();
    found = co_await std::move(task);
  } catch (...) {
    error = std::current_exception();
  }
  scanning_.reset();
  if (error) {
    scan->error = error;
  } else {
    cache_ = Cache{clock_->monotonic(), found};
    scan->processes = found;
  }
  scan->finished = true;
  scan->done.cancel();
  if (error) std::rethrow_exception(error);
  co_return found;
}

namespace {

struct Sources {
  std::filesystem::path home;
  std::vector<AgentProcess> processes;
  std::vector<Item> items;
  Date now;
  std::shared_ptr<CodexEventCache> codexLogs;

  LiveAgentsResponse operator()() const {
    std::vector<AgentEvent> events = AgentEvents::read(home);
    std::vector<AgentEvent> codex = codexLogs->events(home, LiveAgents::kCodexWindow, now);
    events.insert(events.end(), codex.begin(), codex.end());
    return LiveAgents::resolve(processes, items, events, home, now);
  }
};

}  // namespace

asio::awaitable<LiveAgentsResponse> LiveAgents::listingHere(std::shared_ptr<Store> store) {
  std::vector<AgentProcess> found = co_await processes();
  std::vector<Item> items = co_await store->list(kItems);
  Sources sources{home_, std::move(found), std::move(items), clock_->now(), codexLogs_};
  if (!blocking_) co_return sources();
  LiveAgentsResponse response = co_await offload(*blocking_, std::move(sources));
  co_return response;
}

}  // namespace tarnwick
