#pragma once
// The processes of the developer's own user, as the live-agents listing sees them: parent, start,
// which coding agent each one is, the working folder of the agents, and whether it is this program
// running as the service or as the agent tool server. Read from /proc alone (no ps, no lsof); no
// state. A scan blocks its thread: the listing runs it on the blocking pool.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Date.hpp"
#include "core/Models.hpp"

namespace tarnwick {

struct AgentProcess {
  int32_t pid = 0;
  int32_t parentPID = 0;
  Date startedAt;                               // whole seconds
  std::optional<Agent> agent;                   // never script
  std::optional<std::string> workingDirectory;  // looked up for agents only
  bool isMirrowMCP = false;                     // this program as the agent tool server
  bool isMirrowService = false;                 // this program as the service
  friend bool operator==(const AgentProcess&, const AgentProcess&) = default;
};

struct LocalAgentProcesses {
  // What a process's stat line gives: its parent and its start in clock ticks after boot.
  struct Stat {
    int32_t parentPID = 0;
    uint64_t startTicks = 0;
    friend bool operator==(const Stat&, const Stat&) = default;
  };

  static constexpr std::string_view kUnreadable = "Could not read running agents. Try again shortly.";

  // Every process of this user, in process id order; a process that ends meanwhile is passed over.
  // Throws IntegrationError (kUnreadable) when the process table cannot be read at all.
  static std::vector<AgentProcess> scan();
  // The same under a root other than /proc, recognising this program by the file name `ownName`.
  static std::vector<AgentProcess> scan(const std::string& procRoot, const std::string& ownName);

  // The file name of this program's own executable.
  static std::string ownName();

  // One "/proc/<pid>/stat" line; the name in parentheses may hold any byte, ")" included. Nothing
  // for a line that does not read.
  static std::optional<Stat> parseStat(std::string_view line);
  // The real user id of a "/proc/<pid>/status" text.
  static std::optional<uint32_t> parseUid(std::string_view status);
  // The arguments of a "/proc/<pid>/cmdline" block: each ended by one NUL, valid UTF-8. Nothing for
  // an empty block, a last argument without its NUL, invalid UTF-8 or more than 65,536 arguments.
  static std::optional<std::vector<std::string>> parseArguments(std::string_view bytes);
  // The coding agent an executable and its arguments stand for. Pure.
  static std::optional<Agent> identify(std::string_view executable, const std::vector<std::string>& arguments);
  // The process's current folder, when the system gives an absolute path.
  static std::optional<std::string> workingDirectory(int32_t pid);
};

}  // namespace tarnwick
