#pragma once
// The slash commands of a chat, run for the chat service: a chat command is typed into the chat as a
// phone message is; a report is answered from the agent's own program (Claude Code in print mode,
// cursor-agent, agy), from the usage meters (Codex) or from the chat's live terminal, and for
// Claude's plan usage also as a structured report with the chat's own totals.
//
// runCommand keeps no state and holds no strand of the chat service's: it asks the service through its
// operations, and what blocks (program look-ups and runs, the live terminal's socket, the meters, the
// transcript's totals) runs on the blocking pool, so the chat service serves others meanwhile.
#include <asio/awaitable.hpp>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "accounts/AgentUsage.hpp"
#include "base/Actor.hpp"
#include "base/Date.hpp"
#include "base/JsonFields.hpp"
#include "core/Models.hpp"
#include "tools/UsageReport.hpp"

namespace tarnwick {

class Accounts;
class Sessions;
namespace usageMeters {
class Meters;
}

// The answer to one slash command.
struct CommandResult {
  std::optional<std::string> output;  // a report's plain text; absent for a chat command
  bool sent = false;                  // typed into the chat
  std::optional<UsageReport> usage;   // Claude's "/usage" only
  static constexpr auto jsonFields =
      json::fields(json::field("output", &CommandResult::output), json::field("sent", &CommandResult::sent),
                   json::field("usage", &CommandResult::usage));
  bool operator==(const CommandResult&) const = default;
};

class SessionCommands {
 public:
  using Path = std::filesystem::path;

  // `accounts` is the chat service's accounts store; `blocking` runs what would hold the chat
  // service's strand; `meters` answer Codex's status.
  SessionCommands(std::shared_ptr<Sessions> sessions, std::shared_ptr<Accounts> accounts, Executor blocking,
                  std::shared_ptr<Clock> clock, std::shared_ptr<usageMeters::Meters> meters);

  // Runs the agent's command `name` (with its slash, case as listed) for chat `id`. badRequest for a
  // name the agent's menu lacks or an argument that is not one of the command's options (any
  // argument for a command without options); notFound when the report's program is missing or the
  // chat id is no chat id; startFailed when it prints nothing or overruns; a delivery's failure as
  // the delivery throws it.
  asio::awaitable<CommandResult> runCommand(Agent agent, std::string id, std::string name,
                                            std::optional<std::string> argument);

  // Runs `program` in `cwd` with exactly the environment `env`, standard input from the null device
  // and standard output and error in one pipe, in the order written; everything it printed (invalid
  // UTF-8 replaced), whatever its exit status. After `seconds` a program still running is sent
  // SIGTERM (SIGKILL 3 seconds later) and the answer is startFailed "The command took too long.",
  // without waiting for its end. A program that cannot be started throws that failure. Answered
  // exactly once, whichever of the end, the start failure and the limit comes first.
  static asio::awaitable<std::string> run(Path program, std::vector<std::string> arguments, std::string cwd,
                                          std::map<std::string, std::string> env, double seconds);

  // Claude Code asked for one slash command in print mode, on the account the chat runs on ("/context"
  // resumes the chat in its own folder); the plain text.
  asio::awaitable<std::string> claudeReport(std::string id, std::string name);
  // cursor-agent (else agent) for Cursor, agy for Antigravity, with `arguments`; the plain text.
  asio::awaitable<std::string> cliReport(Agent agent, std::vector<std::string> arguments);
  // Codex's usage windows as a table, from the usage meters of `home` at `now`. Blocking; never fails.
  static std::string codexStatus(usageMeters::Meters& meters, const Path& home, Date now);
  // The table for Codex's entry of the meters (none: the sentence that it has not reported yet). The
  // reset times are written in the host's time zone.
  static std::string codexStatus(const std::optional<AgentUsage>& codex);

  // Whether a chat id may reach a program's arguments: 8 to 80 ASCII letters, digits or "-", not
  // starting with "-" (never read as an option).
  static bool isSafeChatID(std::string_view id);

  // The search paths the report programs get.
  static std::string claudePath(const Path& home);
  static std::string cliPath(const Path& home);

 private:
  asio::awaitable<CommandResult> runCommandBody(Agent agent, std::string id, std::string name,
                                                std::optional<std::string> argument);
  asio::awaitable<CommandResult> typed(Agent agent, std::string id, std::string text);
  asio::awaitable<CommandResult> claudeContext(std::string id);
  asio::awaitable<CommandResult> claudeUsage(std::string id);

  std::shared_ptr<Sessions> sessions_;
  std::shared_ptr<Accounts> accounts_;
  Executor blocking_;
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<usageMeters::Meters> meters_;
};

}  // namespace tarnwick
