#include "cli/EarlyCommands.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <exception>

#include "agents/claude/ClaudeAsk.hpp"
#include "agents/claude/ClaudeStatusLine.hpp"
#include "base/FdIo.hpp"
#include "cli/ConnectCommands.hpp"
#include "cli/ExitStatus.hpp"
#include "cli/Report.hpp"
#include "cli/TasksCommand.hpp"
#include "cli/UpkeepCommands.hpp"
#include "cli/UsageCommand.hpp"
#include "cli/VeskCommand.hpp"
#include "client/ServiceClient.hpp"
#include "core/Config.hpp"
#include "terminal/LiveRecords.hpp"

namespace tarnwick::earlyCommands {

namespace fs = std::filesystem;

namespace {

std::string readStandardInput() {
  std::string data;
  fdio::readAll(STDIN_FILENO, data);  // a failed read ends the input
  return data;
}

}  // namespace

std::optional<int> run(const std::vector<std::string>& a, const fs::path& home) {
  if (a.empty()) return std::nullopt;
  // Read straight from the live records, so it answers with or without a running service.
  if (a[0] == "live-status") {
    LiveRecords::Summary s = LiveRecords::summary(home);
    // Members in this order, which a sorted encoder would not keep.
    report::out("{\"running\":" + std::to_string(s.running) + ",\"phoneMessages\":" + std::to_string(s.phoneMessages) +
                "}");
    return exitStatus::success;
  }
  // Claude Code's status-line command: it records the usage windows and shows the developer's own
  // line. Whatever goes wrong, Claude Code gets the bytes unchanged and status 0, never a message.
  if (a[0] == "statusline" && a.size() >= 2 && a[1] == "claude") {
    std::string input = readStandardInput();
    std::string out = ClaudeStatusLine::run(input, home, SystemClock().now());
    fdio::writeAll(STDOUT_FILENO, out);
    return exitStatus::success;
  }
  const std::string& first = a[0];
  if (first == "migrate") return upkeepCommands::migrate(home);
  if (first == "dazu-razovez") return upkeepCommands::dazuRazovez(a, home);
  if (first == "account") return connectCommands::account(a, home);
  if (first == "direct") return connectCommands::direct(a, home);
  if (first == "vesk") {
    if (auto status = veskCommand::run(a, home)) return status;
  }
  if (first == "tasks") {
    std::error_code ec;
    fs::path here = fs::current_path(ec);
    return tasksCommand::run(a, home, ec ? std::string("/") : here.string());
  }
  if (first == "usage") return usageCommand::run(home);
  // The question hook answers Claude Code on standard output; with nothing to say it stays silent so
  // the agent asks in its own terminal. It waits for the developer, so no exit watchdog is armed.
  if (first == "hook" && a.size() >= 3 && a[1] == "claude" && a[2] == "ask") {
    std::optional<ServiceClient> client;
    try {
      client.emplace(Config::load(home));
    } catch (const std::exception&) {
    }
    std::string input = readStandardInput();
    std::string out = ClaudeAsk::handle(input, client ? &*client : nullptr, ClaudeAsk::limitsFromEnvironment());
    if (!out.empty()) fdio::writeAll(STDOUT_FILENO, out);
    return exitStatus::success;
  }
  return std::nullopt;
}

}  // namespace tarnwick::earlyCommands
