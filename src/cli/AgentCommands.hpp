#pragma once
// The commands about the other agents running on this machine: `wait` for one of them to finish
// (telling the phone who carries on) and `running`, the list of them. Both read the service's list
// of running agents.
#include "cli/CLIArguments.hpp"
#include "client/ServiceClient.hpp"

namespace tarnwick::agentCommands {

// Exit statuses: 0 finished or stopped, 3 waiting for the developer, 2 timed out, 4 not running.
int wait(const CLIArguments& arguments, const ServiceClient& client);
int running(const CLIArguments& arguments, const ServiceClient& client);

}  // namespace tarnwick::agentCommands
