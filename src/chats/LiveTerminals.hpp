#pragma once
// Live terminals (agents running under the live-terminal wrapper) as the chat service sees them: the
// terminal layer's parts under one name (reading screens, the record files, the control-socket
// client, the wrappers' processes), and what needs the agents' adapters, the accounts or the chats:
// the account a wrapper's agent runs under, whether one Claude transcript continues another, and a
// terminal's chat followed into its copy.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/Date.hpp"
#include "terminal/LiveControl.hpp"
#include "terminal/LiveProcesses.hpp"
#include "terminal/LiveRecords.hpp"
#include "terminal/ScreenReading.hpp"

namespace tarnwick {

struct LiveTerminals : ScreenReading, LiveRecords, LiveControl, LiveProcesses {
  // A screen's lines, or a terminal asked over its socket.
  using LiveControl::prompt;
  using ScreenReading::prompt;

  // What the phone is told when a terminal refuses typing because its agent has stopped reading.
  static constexpr std::string_view kInputFull =
      "This session's agent isn't reading what is typed into its terminal, which already holds as much as it "
      "takes. Nothing was typed; send again once the agent has caught up.";

  // The account the wrapper's agent runs under, read from its environment: the last component of its
  // CODEX_HOME (codex) or CLAUDE_CONFIG_DIR (others) when that is an account folder
  // (<...>/accounts/<agent>/<id>), else "main". Nothing when the wrapper has no child or no child's
  // environment can be read.
  static std::optional<std::string> runningAccount(const LiveRecord& record);
  // The same, remembered per wrapper process for the life of its owner (nothing is not remembered).
  // A process is its pid together with its record's start time: pids are reused, and a new wrapper
  // under an old pid must not answer with the account of the one before. At most `limit` processes
  // are kept, the one remembered first going first. Safe to call from any thread.
  class AccountCache {
   public:
    static constexpr size_t kLimit = 1024;
    using Find = std::function<std::optional<std::string>(const LiveRecord&)>;
    // `find` reads a terminal's account; none: runningAccount.
    explicit AccountCache(size_t limit = kLimit, Find find = nullptr);
    AccountCache(const AccountCache&) = delete;
    AccountCache& operator=(const AccountCache&) = delete;

    std::optional<std::string> account(const LiveRecord& record);
    // The processes remembered (tests).
    size_t size() const;

   private:
    using Key = std::pair<int32_t, Date>;
    const size_t limit_;
    const Find find_;
    mutable std::mutex lock_;
    std::map<Key, std::string> known_;
    std::deque<Key> order_;  // oldest first
  };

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
};

}  // namespace tarnwick
