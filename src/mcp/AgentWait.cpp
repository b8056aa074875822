#include "mcp/AgentWait.hpp"

#include <chrono>
#include <cmath>
#include <thread>

#include "base/Errors.hpp"

namespace tarnwick {

AgentWait::Entry AgentWait::Entry::fromJson(const json::Reader& r) {
  return Entry{r.req<Agent>("agent"), r.req<std::string>("name"), r.req<std::string>("project"), r.req<State>("state"),
               r.req<std::string>("last")};
}

AgentWait::Listing AgentWait::running(const ServiceClient& client, const CancelToken& cancel) {
  json::Value body = json::parse(client.request("GET", "/v1/agents", std::nullopt, kListingTimeout, cancel));
  if (!body.is_object()) json::fail("", "must be an object");
  json::Value entries = json::Reader(body).req<json::Value>("agents");
  if (!entries.is_array()) json::fail("agents", "must be an array");
  Listing out;
  for (size_t i = 0; i < entries.size(); ++i) {
    std::string path = "agents[" + std::to_string(i) + "]";
    if (!entries[i].is_object()) json::fail(path, "must be an object");
    out.agents.push_back(Entry::fromJson(json::Reader(entries[i], path)));
  }
  return out;
}

AgentWait::Outcome AgentWait::wait(const Look& look, Agent agent, const std::optional<std::string>& project,
                                   double timeoutSeconds, double pollSeconds, const Clock& clock, const Pause& pause) {
  const double deadline = clock.monotonic() + timeoutSeconds;
  std::optional<Entry> seen;
  for (;;) {
    Listing listing = look();
    std::vector<const Entry*> matches;
    for (const auto& a : listing.agents)
      if (a.agent == agent && (!project || a.project == *project)) matches.push_back(&a);
    if (matches.empty()) {
      if (!seen) return {Outcome::Kind::notRunning, "", "", ""};
      return {Outcome::Kind::stopped, seen->name, seen->project, ""};
    }
    // One that needs the developer wins over one that finished.
    for (auto* m : matches)
      if (m->state == State::waiting) return {Outcome::Kind::waitingForDeveloper, m->name, m->project, m->last};
    for (auto* m : matches)
      if (m->state == State::finished) return {Outcome::Kind::finished, m->name, m->project, m->last};
    seen = *matches.front();
    if (clock.monotonic() >= deadline) return {Outcome::Kind::timedOut, "", "", ""};
    pause(pollSeconds);
  }
}

AgentWait::Outcome AgentWait::wait(const ServiceClient& client, Agent agent, const std::optional<std::string>& project,
                                   double timeoutSeconds, double pollSeconds, const CancelToken& cancel) {
  SystemClock clock;
  Look look = [&] { return running(client, cancel); };
  Pause pause = [&](double seconds) {
    using Steady = std::chrono::steady_clock;
    auto until = Steady::now() + std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(seconds));
    for (;;) {
      if (cancel.cancelled()) throw Cancelled();
      auto left = until - Steady::now();
      if (left <= Steady::duration::zero()) return;
      std::this_thread::sleep_for(std::min<Steady::duration>(left, std::chrono::milliseconds(100)));
    }
  };
  return wait(look, agent, project, timeoutSeconds, pollSeconds, clock, pause);
}

std::string AgentWait::describe(const Outcome& o, Agent agent, const std::optional<std::string>& project,
                                double minutes) {
  std::string where = project ? " in " + *project : "";
  std::string shown(agentProductName(agent));
  switch (o.kind) {
    case Outcome::Kind::finished:
      return o.name + " finished in " + o.project + ". Its last message: " + o.last;
    case Outcome::Kind::waitingForDeveloper:
      return o.name + " in " + o.project + " is waiting for the developer: " + o.last;
    case Outcome::Kind::stopped:
      return o.name + " in " + o.project + " stopped running.";
    case Outcome::Kind::timedOut:
      return shown + where + " was still working after " + std::to_string(static_cast<long long>(std::trunc(minutes))) +
             " minutes.";
    case Outcome::Kind::notRunning:
      break;
  }
  return shown + " isn't running" + where + " on this Mac.";
}

std::optional<CreateRequest> AgentWait::handoffNotice(const Outcome& outcome, const From& waiter) {
  if (outcome.kind != Outcome::Kind::finished) return std::nullopt;
  return CreateRequest::make(outcome.name + " finished in " + outcome.project, waiter.name + " is continuing.",
                             std::nullopt, waiter);
}

}  // namespace tarnwick
