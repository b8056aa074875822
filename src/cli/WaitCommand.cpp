// `wait`: until the awaited agent finishes, needs the developer, stops or the time is up.
#include <exception>

#include "cli/AgentCommands.hpp"
#include "cli/ExitStatus.hpp"
#include "cli/Report.hpp"
#include "mcp/AgentWait.hpp"

namespace tarnwick::agentCommands {

int wait(const CLIArguments& a, const ServiceClient& client) {
  using Kind = AgentWait::Outcome::Kind;
  AgentWait::Outcome outcome = AgentWait::wait(client, *a.waitFor, a.waitProject, a.waitTimeout, AgentWait::kPoll);
  report::out(AgentWait::describe(outcome, *a.waitFor, a.waitProject, a.waitTimeout / 60));
  if (a.waiter) {
    if (auto notice = AgentWait::handoffNotice(outcome, *a.waiter)) {
      try {
        client.create(*notice, Item::Kind::notify);
      } catch (const std::exception&) {
        // The outcome is what the caller waited for; a notice the phone misses changes nothing.
      }
    }
  }
  switch (outcome.kind) {
    case Kind::finished:
    case Kind::stopped:
      return exitStatus::success;
    case Kind::waitingForDeveloper:
      return exitStatus::waitingForDeveloper;
    case Kind::timedOut:
      return exitStatus::unanswered;
    case Kind::notRunning:
      break;
  }
  return exitStatus::notRunning;
}

}  // namespace tarnwick::agentCommands
