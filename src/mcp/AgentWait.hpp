#pragma once
// Waiting for another agent on this machine from the outside: reads the service's list of running
// agents every few seconds until the awaited one finished, needs the developer, left the list or
// the time is up, then words the outcome. The agent tools (wait_for_agent, list_agents) and the
// command line's `wait` and `running` share it.
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/Date.hpp"
#include "base/Json.hpp"
#include "client/CancelToken.hpp"
#include "client/ServiceClient.hpp"
#include "core/Models.hpp"

namespace tarnwick {

struct AgentWait {
  enum class State { working, waiting, finished, idle };

  // What is read of one entry of GET /v1/agents.
  struct Entry {
    Agent agent = Agent::script;
    std::string name;
    std::string project;
    State state = State::idle;
    std::string last;

    static Entry fromJson(const json::Reader& r);
  };
  struct Listing {
    std::vector<Entry> agents;
  };

  struct Outcome {
    enum class Kind { finished, waitingForDeveloper, stopped, notRunning, timedOut };
    Kind kind = Kind::notRunning;
    // Of the listing's entry, for the first three kinds; `last` for the first two only.
    std::string name, project, last;
  };

  // One look at the listing.
  using Look = std::function<Listing()>;
  // The pause between two looks, `seconds` long on the clock the wait reads; throws Cancelled when
  // the wait is given up.
  using Pause = std::function<void(double seconds)>;

  static constexpr double kPoll = 3;
  static constexpr double kListingTimeout = 20;

  // GET /v1/agents. Throws like ServiceClient, or DecodeError for an answer that does not read.
  static Listing running(const ServiceClient& client, const CancelToken& cancel = {});

  // Looks at once, then every `poll` seconds until an outcome; the deadline is tested only after a
  // look that still shows the agent at work. A failed look ends the wait with its failure.
  static Outcome wait(const Look& look, Agent agent, const std::optional<std::string>& project, double timeoutSeconds,
                      double pollSeconds, const Clock& clock, const Pause& pause);
  // The same against the service on the system's monotonic clock; `cancel` ends a pause within a
  // tenth of a second (and a pending request as ServiceClient does).
  static Outcome wait(const ServiceClient& client, Agent agent, const std::optional<std::string>& project,
                      double timeoutSeconds, double pollSeconds = kPoll, const CancelToken& cancel = {});

  // The sentence for the agent that waited; `minutes` is the time-out it gave.
  static std::string describe(const Outcome& outcome, Agent agent, const std::optional<std::string>& project,
                              double minutes);
  // The phone's notice that the awaited agent finished and `waiter` goes on; none for other outcomes.
  static std::optional<CreateRequest> handoffNotice(const Outcome& outcome, const From& waiter);
};

namespace json {
template <>
struct EnumNames<AgentWait::State> {
  static constexpr std::array names{std::pair{AgentWait::State::working, std::string_view("working")},
                                    std::pair{AgentWait::State::waiting, std::string_view("waiting")},
                                    std::pair{AgentWait::State::finished, std::string_view("finished")},
                                    std::pair{AgentWait::State::idle, std::string_view("idle")}};
};
}  // namespace json

}  // namespace tarnwick
