#pragma once
// The commands about the other agents running on this machine: `wait` for one of them to finish
// (telling the phone who carries on) and `running`, the list of them, both from the service's list
// of running agents; and `run`, a command the developer is asked to run as themselves.
#include "cli/CLIArguments.hpp"
#include "client/ServiceClient.hpp"

namespace tarnwick::agentCommands {

// Exit statuses: 0 finished or stopped, 3 waiting for the developer, 2 timed out, 4 not running.
int wait(const CLIArguments& arguments, const ServiceClient& client);
int running(const CLIArguments& arguments, const ServiceClient& client);
// `run`: the command's own status when it ran (1 when it reported none or one no process status can
// carry), 5 when the developer declined, 2 for any other end.
int run(const CLIArguments& arguments, const ServiceClient& client);

}  // namespace tarnwick::agentCommands
