#pragma once
// Which coding agents run on this machine right now, in which project, and whether each works,
// waits for the developer, finished or idles: the processes of the developer's user joined with the
// inbox's open questions, the agent hook event log and Codex's own session logs. Served by
// GET /v1/agents; the command line and the agent tools read the same JSON back.
#include <asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Actor.hpp"
#include "base/Date.hpp"
#include "base/JsonFields.hpp"
#include "core/AgentEvents.hpp"
#include "core/Models.hpp"
#include "usage/CodexEventCache.hpp"
#include "usage/LocalAgentProcesses.hpp"

namespace tarnwick {

class Store;

struct LiveAgent {
  enum class State { working, waiting, finished, idle };

  std::string id;  // "<agent>-<pid>"
  Agent agent = Agent::claude;
  std::string name;
  std::string project;
  std::string path;  // "~", "~/..." or the full folder; empty without a folder
  int32_t pid = 0;
  Date startedAt;
  State state = State::idle;
  Date since;
  std::string last;  // at most 240 characters
  std::optional<std::string> waitingItemId;
  std::optional<bool> fromPhone;  // true or absent
  std::optional<std::string> branch;

  // "waitingItemId" is always written, null when no question is open.
  static constexpr auto jsonFields =
      json::fields(json::field("id", &LiveAgent::id), json::field("agent", &LiveAgent::agent),
                   json::field("name", &LiveAgent::name), json::field("project", &LiveAgent::project),
                   json::field("path", &LiveAgent::path), json::field("pid", &LiveAgent::pid),
                   json::field("startedAt", &LiveAgent::startedAt), json::field("state", &LiveAgent::state),
                   json::field("since", &LiveAgent::since), json::field("last", &LiveAgent::last),
                   json::field("waitingItemId", &LiveAgent::waitingItemId).writeNullWhenEmpty(),
                   json::field("fromPhone", &LiveAgent::fromPhone), json::field("branch", &LiveAgent::branch));
  friend bool operator==(const LiveAgent&, const LiveAgent&) = default;
};

struct LiveAgentsResponse {
  std::vector<LiveAgent> agents;
  Date now;

  static constexpr auto jsonFields =
      json::fields(json::field("agents", &LiveAgentsResponse::agents), json::field("now", &LiveAgentsResponse::now));
  friend bool operator==(const LiveAgentsResponse&, const LiveAgentsResponse&) = default;
};

class LiveAgents : public Actor {
 public:
  // Where processes come from; by default a scan of this machine on the blocking pool.
  using Source = std::function<asio::awaitable<std::vector<AgentProcess>>()>;

  // A scan is reused for this long (monotonic seconds) after it completed.
  static constexpr double kReuse = 3;
  static constexpr int64_t kItems = 500;
  static constexpr double kCodexWindow = 86'400;

  // `blocking` runs the scan and the file reads; none runs them in place (tests).
  LiveAgents(Executor ex, std::filesystem::path home, std::optional<Executor> blocking,
             std::shared_ptr<Clock> clock = Clock::system(), Source source = {});

  // The agents now. Throws the scan's failure, or the store's.
  asio::awaitable<LiveAgentsResponse> listing(std::shared_ptr<Store> store);

  // Pure: the listing from its sources.
  static LiveAgentsResponse resolve(const std::vector<AgentProcess>& processes, const std::vector<Item>& items,
                                    const std::vector<AgentEvent>& events, const std::filesystem::path& home, Date now);
  // Pure: one agent's state from its newest event and whether a question of it is open.
  static LiveAgent::State state(const std::optional<AgentEvent>& newest, bool asking, Date now);

 private:
  struct Scan;

  asio::awaitable<LiveAgentsResponse> listingHere(std::shared_ptr<Store> store);
  asio::awaitable<std::vector<AgentProcess>> processes();

  std::filesystem::path home_;
  std::optional<Executor> blocking_;
  std::shared_ptr<Clock> clock_;
  Source source_;
  struct Cache {
    double at = 0;
    std::vector<AgentProcess> processes;
  };
  std::optional<Cache> cache_;
  std::shared_ptr<Scan> scanning_;
  // Codex's logs as last read, shared with the passes on the blocking pool.
  std::shared_ptr<CodexEventCache> codexLogs_ = std::make_shared<CodexEventCache>();
};

namespace json {
template <>
struct EnumNames<LiveAgent::State> {
  static constexpr std::array names{std::pair{LiveAgent::State::working, std::string_view("working")},
                                    std::pair{LiveAgent::State::waiting, std::string_view("waiting")},
                                    std::pair{LiveAgent::State::finished, std::string_view("finished")},
                                    std::pair{LiveAgent::State::idle, std::string_view("idle")}};
};
}  // namespace json

}  // namespace tarnwick
