#pragma once
// The processes behind live terminals, read from /proc and signalled: whether a wrapper still runs,
// whether it has a window, ending one that has none, and the account folder its agent was started
// with. Blocking calls that never throw.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "terminal/LiveRecords.hpp"

namespace tarnwick {

struct LiveProcesses {
  // Whether the process still exists. Lacking the permission to signal it still means it runs
  // (another user's wrapper). Zero and negative ids name process groups, never one wrapper.
  static bool running(int32_t pid);
  // The account the wrapper's agent runs under, read from its environment: the last component of
  // the agent's configuration folder in `variable` (its account variable) when that is an account
  // folder (<...>/accounts/<agent>/<id>), else "main". Nothing when the wrapper has no child or no
  // child's environment can be read.
  static std::optional<std::string> agentAccount(const LiveRecord& record, std::string_view variable);
  // Whether the process has a controlling terminal.
  static bool hasWindow(int32_t pid);
  // Ends a wrapper that has no window: SIGTERM, then up to 3 seconds for it to go and 0.6 seconds
  // more; at most 3.6 seconds in all. Blocking.
  static void endWindowless(const LiveRecord& record);
};

}  // namespace tarnwick
