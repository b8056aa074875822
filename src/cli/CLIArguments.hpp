#pragma once
// The parsed command line of every argument list the entry point does not handle itself: one value
// holding the command and all its options, built in one pass, or a usage failure with the exact
// message to print. No input, output or service call happens here; the current folder is used only
// to make paths absolute and to name a sender's project.
#include <array>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/JsonFields.hpp"
#include "core/Models.hpp"
#include "projects/BuildLibrary.hpp"

namespace tarnwick {

// A refused argument list. what() is the whole message (often ending in the usage text).
struct CLIError : std::runtime_error {
  explicit CLIError(const std::string& message) : std::runtime_error(message) {}
  static CLIError usage(const std::string& message) { return CLIError(message); }
};

// The agents that can be hooked up to the service (every Agent but `script`).
std::string_view connectAgentName(Agent a);  // "Claude Code", "Codex", "Cursor", "Antigravity"
bool isConnectAgent(Agent a);

struct CLIArguments {
  enum class Command {
    serve,
    ask,
    notify,
    status,
    devices,
    pair,
    publish,
    mcp,
    help,
    agents,
    actions,
    sites,
    connect,
    disconnect,
    hook,
    wait,
    running,
    run,
    saveSites,
    saveActions,
    setupStatus,
    buildsURL,
    screenAccess,
    phoneInstall,
    phoneApprovals,
    testPush,
    installService,
    uninstallService,
  };
  static constexpr size_t kCommandCount = 28;

  Command command = Command::help;
  std::optional<CreateRequest> request;
  bool codeOnly = false;
  std::optional<std::string> removePhone;
  std::optional<PublishRequest> publish;
  bool json = false;
  bool apply = false;
  std::optional<Agent> agent;  // one of the four connect agents
  std::optional<std::string> hookEvent;
  std::optional<Agent> waitFor;
  std::optional<std::string> waitProject;
  double waitTimeout = 7200;
  std::optional<From> waiter;
  std::optional<std::string> runCommand;
  std::optional<std::string> runWhy;
  std::optional<std::string> runCwd;
  From runFrom{Agent::script, "A script", "", std::nullopt};
  double runTimeout = 1800;
  bool askAccess = false;
  std::string phoneApprovalsMode = "status";
  std::optional<std::string> phoneInstallPath;

  // `arguments` excludes the program name; `currentDirectory` is an absolute folder path.
  // Throws CLIError.
  static CLIArguments parse(const std::vector<std::string>& arguments, const std::string& currentDirectory);

  // The usage text (one line of entries joined by "|", a line feed, the options line).
  static const std::string& usage();

  // Seconds meant by a time-out option ("30m", "2h", "60s", "60"), capped at one day. Throws CLIError.
  static double duration(std::string_view text);

  static std::string_view word(Command c);
  static std::optional<Command> commandFor(std::string_view word);
};

}  // namespace tarnwick
