#pragma once
// Claude Code's hook events (`tarnwick hook claude start|notification|stop|permission`): each call
// keeps the live-terminal record in step with the chat id, appends one entry to the agent hook event
// log, and posts a phone notice when Claude finished or waits while the developer is away, and
// whenever it needs a permission. It only informs: nothing is written for Claude Code to read, and
// no failure is ever reported.
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "base/Json.hpp"
#include "client/ServiceClient.hpp"
#include "terminal/LiveRecords.hpp"

namespace tarnwick {

struct ClaudeHook {
  using Environment = std::map<std::string, std::string>;
  // Seconds since the developer's last keyboard or mouse input; none when unknown.
  using IdleSeconds = std::function<std::optional<double>()>;
  // Called once the event log has the event's entry (or failed to take it), before anything waits
  // on others (the idle time, the service); not called when the event logs nothing.
  using Logged = std::function<void()>;
  // Told when the live terminal's record named another chat before this event's: the layers that
  // know chats and accounts record the move (the command's entry passes it in).
  using Moved = LiveRecords::Moved;

  // Below this much idle time the developer counts as at the desk and gets no stop notice.
  static constexpr double kAwaySeconds = 120;
  // The one request a hook makes stays inside the command line's watchdog.
  static constexpr double kPostTimeout = 2;

  // With the process environment and the machine's idle time. Never throws.
  static void send(const std::string& event, const std::string& input, const ServiceClient* client,
                   const std::filesystem::path& home, const Logged& logged = {}, const Moved& moved = {});
  // `idleSeconds` is asked at most once, and only when the decision to post depends on it.
  static void send(const std::string& event, const std::string& input, const ServiceClient* client,
                   const std::filesystem::path& home, const Environment& environment, const IdleSeconds& idleSeconds,
                   const Logged& logged = {}, const Moved& moved = {});

  // The first non-empty text among the tool input's usual keys (command, file_path, …), cut to 600
  // characters plus "…".
  static std::optional<std::string> permissionDetail(const json::Value& toolInput);

  static std::optional<double> secondsSinceInput();

  // The variables the hook reads, from this process's environment.
  static Environment processEnvironment();
};

}  // namespace tarnwick
