#include "cli/HookupCommands.hpp"

#include "cli/ExitStatus.hpp"
#include "cli/Report.hpp"
#include "setup/AgentConnector.hpp"

namespace tarnwick::hookupCommands {

int agents(const CLIArguments& a, const std::filesystem::path& home) {
  auto statuses = AgentConnector::forProgram(home).statuses();
  if (a.json) {
    report::printJSON(statuses);
    return exitStatus::success;
  }
  for (const auto& s : statuses)
    report::out(s.name + ": " + (s.installed ? "installed" : "not installed") + ", " +
                (s.connected ? "connected" : "not connected"));
  return exitStatus::success;
}

int connect(const CLIArguments& a, const std::filesystem::path& home) {
  auto agent = ConnectAgent::init(agentName(*a.agent));
  if (!agent) return report::failed(nullptr);
  bool disconnect = a.command == CLIArguments::Command::disconnect;
  AgentConnector connector = AgentConnector::forProgram(home);
  ConnectPlan plan = connector.plan(*agent, disconnect);
  if (!disconnect && !a.apply) {
    if (a.json) {
      report::printJSON(plan);
      return exitStatus::success;
    }
    for (const auto& change : plan.changes) report::out(change.file + ": " + change.summary + "\n" + change.preview);
    return exitStatus::success;
  }
  connector.apply(plan);
  if (plan.changes.empty()) {
    report::out("No changes were needed.");
  } else {
    report::out(std::string(agent->name()) + ": " + (disconnect ? "disconnected" : "connected") + ".");
  }
  for (const auto& change : plan.changes) report::out(change.file + ": " + change.summary);
  return exitStatus::success;
}

}  // namespace tarnwick::hookupCommands
