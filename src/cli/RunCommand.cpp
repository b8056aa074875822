// `run`: asks the developer to run a command as themselves and passes its result back, the command's
// own exit status included, so a script can branch on it.
#include "base/Text.hpp"
#include "cli/AgentCommands.hpp"
#include "cli/ExitStatus.hpp"
#include "cli/Report.hpp"
#include "setup/RunAsMe.hpp"

namespace tarnwick::agentCommands {

int run(const CLIArguments& a, const ServiceClient& client) {
  RunStatus status = RunAsMe::run(client, *a.runCommand, a.runWhy, *a.runCwd, a.runFrom, a.runTimeout);
  switch (status.state) {
    case RunStatus::State::finished:
      report::out(text::trimWhitespaceAndNewlines(status.output.value_or("")));
      // The process keeps 8 bits of its status: a code it cannot carry (256 would read as 0) is 1.
      return status.exitCode ? exitStatus::fromCode(*status.exitCode) : exitStatus::failure;
    case RunStatus::State::declined:
      report::err(RunAsMe::describe(status));
      return exitStatus::declined;
    default:
      report::err(RunAsMe::describe(status));
      return exitStatus::unanswered;
  }
}

}  // namespace tarnwick::agentCommands
