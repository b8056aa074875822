#pragma once
// How an agent's call through this executable starts: its real program behind the shortcuts that
// route through here, whether the call needs a live terminal at all, the arguments it starts with
// (the chat they name, and how to resume that chat later), and the start itself, directly or under
// the live-terminal wrapper.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

struct AgentLaunch {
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
  // file and a control socket through which the service reads and steers it (LiveWrapper). `helper`
  // (this program, whose pty-exec mode gives the agent its terminal) may be empty: the agent is then
  // started directly. Ends the process with the agent's status (or 129/143 on a hang-up or
  // termination); returns only when no terminal could be set up or the agent could not be started,
  // after trying to hand over to it directly.
  static int run(const std::string& agent, const std::filesystem::path& executable,
                 const std::vector<std::string>& arguments, const std::filesystem::path& helper,
                 const std::filesystem::path& home);
};

}  // namespace tarnwick
