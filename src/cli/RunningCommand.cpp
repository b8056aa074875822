// `running`: the agents running on this machine, one line each, or the service's whole listing.
#include <string>

#include "base/Json.hpp"
#include "cli/AgentCommands.hpp"
#include "cli/ExitStatus.hpp"
#include "cli/Report.hpp"
#include "mcp/AgentWait.hpp"
#include "usage/LiveAgents.hpp"

namespace tarnwick::agentCommands {

int running(const CLIArguments& a, const ServiceClient& client) {
  if (a.json) {
    report::printJSON(json::decode<LiveAgentsResponse>(
        client.request("GET", "/v1/agents", std::nullopt, AgentWait::kListingTimeout)));
    return exitStatus::success;
  }
  AgentWait::Listing listing = AgentWait::running(client);
  if (listing.agents.empty()) report::out("No agents are running on this Mac.");
  const std::string sep = " \u00b7 ";
  for (const auto& agent : listing.agents)
    report::out(agent.name + sep + agent.project + sep + std::string(json::enumName(agent.state)) + sep + agent.last);
  return exitStatus::success;
}

}  // namespace tarnwick::agentCommands
