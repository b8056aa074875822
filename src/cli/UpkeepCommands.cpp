#include "cli/UpkeepCommands.hpp"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <optional>

#include "base/Json.hpp"
#include "base/Process.hpp"
#include "cli/ExitStatus.hpp"
#include "cli/Report.hpp"
#include "setup/AgentConnector.hpp"
#include "setup/DazuRazovez.hpp"
#include "setup/PhoneApprovals.hpp"
#include "setup/SystemIntegration.hpp"

namespace tarnwick::upkeepCommands {

namespace fs = std::filesystem;

namespace {

// The kernel's path of this program: absolute, every link resolved.
fs::path ownExecutable() {
  std::error_code ec;
  fs::path self = fs::canonical("/proc/self/exe", ec);
  return ec ? fs::path("/proc/self/exe") : self;
}

std::optional<std::string_view> devService() {
  if (const char* value = std::getenv("TARNWICK_DEV_SERVICE")) return std::string_view(value);
  return std::nullopt;
}

}  // namespace

int dazuRazovez(const std::vector<std::string>& a, const fs::path& home) {
  if (a.size() >= 2 && (a[1] == "on" || a[1] == "off")) {
    try {
      DazuRazovez::set(a[1] == "on", ownExecutable(), home);
    } catch (const std::exception& e) {
      report::err(std::string("Couldn't change your shell settings: ") + e.what());
      return exitStatus::failure;
    }
  }
  bool on = DazuRazovez::isOn(home);
  if (std::find(a.begin(), a.end(), "--json") != a.end()) {
    report::out(on ? "{\"on\":true}" : "{\"on\":false}");
  } else {
    report::out(on ? "Talk anytime is on: claude, codex and gemini typed in a new Terminal window start through "
                     "Tarnwick."
                   : "Talk anytime is off.");
  }
  return exitStatus::success;
}

int migrate(const fs::path& home) {
  const AgentConnector agents = AgentConnector::forProgram(home);
  const std::string binary = agents.binaryPath();
  auto system = SystemIntegration(SystemIntegration::fromEnvironment(process::currentEnvironment()));
  auto lines = system.migrate(binary, home, devService(), agents);
  if (lines.empty()) {
    report::out("Everything already points at " + binary + ".");
    return exitStatus::success;
  }
  for (const auto& line : lines) report::out(line);
  return exitStatus::success;
}

int phoneApprovals(const CLIArguments& a, const fs::path& home) {
  const AgentConnector agents = AgentConnector::forProgram(home);
  if (a.phoneApprovalsMode != "status") PhoneApprovals::set(a.phoneApprovalsMode == "on", agents);
  auto status = PhoneApprovals::status(agents);
  if (a.json) {
    json::Value out = json::Value::object();
    for (const auto& [agent, on] : status) out[agent] = on;
    report::out(json::encode(out));
    return exitStatus::success;
  }
  for (ConnectAgent::Case c : ConnectAgent::allCases) {
    ConnectAgent agent(c);
    auto found = status.find(std::string(agent.rawValue()));
    bool on = found != status.end() && found->second;
    report::out(std::string(agent.name()) + ": " +
                (c == ConnectAgent::Case::cursor ? "not available"
                 : on                            ? "on"
                                                 : "off"));
  }
  return exitStatus::success;
}

}  // namespace tarnwick::upkeepCommands
