#pragma once
// Live terminals (agents running under the live-terminal wrapper) as the chat service sees them: the
// terminal layer's parts under one name (reading screens, the record files, the control-socket
// client, the wrappers' processes), and what needs the agents' adapters, the accounts or the chats:
// the account a wrapper's agent runs under, whether one Claude transcript continues another, and a
// terminal's chat followed into its copy.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "terminal/LiveControl.hpp"
#include "terminal/LiveProcesses.hpp"
#include "terminal/LiveRecords.hpp"
#include "terminal/ScreenReading.hpp"

namespace tarnwick {

struct LiveTerminals : ScreenReading, LiveRecords, LiveControl, LiveProcesses {
  // A screen's lines, or a terminal asked over its socket.
  using LiveControl::prompt;
  using ScreenReading::prompt;

  // The account the wrapper's agent runs under, read from its environment: the last component of its
  // CODEX_HOME (codex) or CLAUDE_CONFIG_DIR (others) when that is an account folder
  // (<...>/accounts/<agent>/<id>), else "main". Nothing when the wrapper has no child or no child's
  // environment can be read.
  static std::optional<std::string> runningAccount(const LiveRecord& record);
  // The same, remembered per wrapper pid for the life of the process (nothing is not remembered).
  static std::optional<std::string> cachedRunningAccount(const LiveRecord& record);

  // Whether the transcript `copy` begins with a copy of `of`: at least half of the first 12 record ids
  // in its first 2 MiB occur somewhere in `of`. A file that cannot be read, or a copy without ids, is
  // no copy.
  static bool isFork(const std::filesystem::path& copy, const std::filesystem::path& of);
  // The same for two Claude chats by id: `id` is a copy of `of`, both in the first project folder
  // under ~/.claude/projects that holds `id`.
  static bool isFork(std::string_view of, std::string_view id, const std::filesystem::path& home);
  // LiveRecords::follow with chatMoved: when a Claude chat went on in a copy of the one before, the
  // move is recorded and the copy pinned to the account of the chat it continues.
  using LiveRecords::follow;
  static void follow(std::string_view sessionID, const std::filesystem::path& recordPath,
                     const std::filesystem::path& home);
  // A live terminal's chat `previous` went on as `id`: for Claude, when `id` is a copy of `previous`,
  // the move is recorded and `id` pinned to the account of `previous`. Failures are silent.
  static void chatMoved(const std::string& agent, const std::string& previous, const std::string& id,
                        const std::filesystem::path& home);

  // --- the wrapper's side: finding the agent, its arguments, and running it in a live terminal ---

  // The agent's program: `name` itself when it holds a "/" (and is an executable file), else the
  // first executable `name` in the folders of PATH ("/usr/bin:/bin" when unset) whose resolved path
  // is not `skipping` (this program itself, linked under the agent's name). The path as found, links
  // kept.
  static std::optional<std::filesystem::path> locate(std::string_view name, const std::filesystem::path& skipping);
  // Whether the agent runs directly, without a live terminal: standard input or output is no
  // terminal, or an argument asks for a non-interactive mode (printing, a subcommand, help, version).
  static bool passThrough(std::string_view agent, const std::vector<std::string>& arguments);
  // The arguments to start the agent with and the chat they name, when known before it starts; a new
  // Claude chat gets "--session-id" and a fresh id.
  struct Prepared {
    std::vector<std::string> arguments;
    std::optional<std::string> chat;
    bool operator==(const Prepared&) const = default;
  };
  static Prepared prepare(std::string_view agent, const std::vector<std::string>& arguments);
  // The arguments that start the agent again in chat `id`: Claude keeps its options (with their
  // values) and resumes `id`; Codex is "resume" and `id`.
  static std::vector<std::string> resumeArguments(std::string_view agent, const std::vector<std::string>& arguments,
                                                  std::string_view id);
  // The Claude Code options whose value is the next argument.
  static const std::vector<std::string_view>& claudeValueOptions();
  // Becomes the agent's program with the environment as it is (SIGPIPE back to its default first);
  // returns 127 only when that fails.
  static int execDirect(const std::filesystem::path& executable, const std::vector<std::string>& arguments);

  // Runs the agent on a pseudo-terminal of its own behind the developer's terminal, with a record
  // file and a control socket through which the service reads and steers it. `helper` (this program,
  // whose pty-exec mode gives the agent its terminal) may be empty: the agent is then started
  // directly. Ends the process with the agent's status (or 129/143 on a hang-up or termination);
  // returns only when no terminal could be set up or the agent could not be started, after trying to
  // hand over to it directly.
  static int run(const std::string& agent, const std::filesystem::path& executable,
                 const std::vector<std::string>& arguments, const std::filesystem::path& helper,
                 const std::filesystem::path& home);
  // After a switch: the environment of the agent that runs (`running`) without its account
  // variables, and the one variable of the switch request (`request`) that points this agent at an
  // account folder of `home` (CLAUDE_CONFIG_DIR for claude, CODEX_HOME for codex, naming a folder
  // directly in ~/.tarnwick/accounts/<agent>/); every other pair of the request is left out. The
  // account is that folder's name, else "main".
  struct Switched {
    std::map<std::string, std::string> environment;
    std::string account = "main";
  };
  static Switched switchedEnvironment(std::string_view agent, const std::map<std::string, std::string>& running,
                                      const std::map<std::string, std::string>& request,
                                      const std::filesystem::path& home);
  // The account id a configuration folder names when it lies directly in ~/.tarnwick/accounts/<agent>/.
  static std::optional<std::string> switchedAccount(std::string_view agent, const std::string& folder,
                                                    const std::filesystem::path& home);
  // Stops Claude's background work for chat `id`: `executable stop <first 8 characters of id>`
  // without the wrapper's own variables and with no terminal, given 6 seconds (looked at every 0.1 s)
  // before it is terminated. Blocking; reports nothing.
  static void stopBackground(const std::filesystem::path& executable, std::string_view id,
                             const std::map<std::string, std::string>& environment);
  // Writes all `bytes` to a descriptor that may be non-blocking, waiting up to 200 ms at a time for
  // it to take more (at most 50 times in a row); the rest is dropped silently on any other failure.
  static void writeAll(int fd, std::string_view bytes);
  // A message as it is typed into the agent: escape, the C1 controls and the C0 controls other than
  // line feed and tab removed, so nothing in it can end the bracketed paste or act as a key.
  static std::string pasteable(std::string_view text);
};

}  // namespace tarnwick
