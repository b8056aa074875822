#pragma once
// Live terminals (agents running under the live-terminal wrapper) as their record files show them:
// each wrapper is a record ~/.tarnwick/live/<pid>.json beside its control socket <pid>.sock. Listing
// the running ones, counting the phone messages typed into them, and keeping a record's chat in step
// with the agent's. Blocking calls that never throw; a coroutine runs them through offload.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Date.hpp"
#include "base/JsonFields.hpp"

namespace tarnwick {

// One running wrapper, as its record file holds it.
struct LiveRecord {
  int32_t pid = 0;    // the wrapper's own process (not the agent's); names the record file and socket
  std::string agent;  // the name the wrapper was started with: "claude", "codex", "agy", "agent", ...
  std::string cwd;
  Date startedAt;
  std::optional<std::string> sessionID;  // the chat the agent runs, when known
  std::string socket;                    // path of the control socket
  std::optional<std::string> account;

  static constexpr auto jsonFields =
      json::fields(json::field("pid", &LiveRecord::pid), json::field("agent", &LiveRecord::agent),
                   json::field("cwd", &LiveRecord::cwd), json::field("startedAt", &LiveRecord::startedAt),
                   json::field("sessionID", &LiveRecord::sessionID), json::field("socket", &LiveRecord::socket),
                   json::field("account", &LiveRecord::account));
  bool operator==(const LiveRecord&) const = default;
};

struct LiveRecords {
  // The running wrappers' records in ~/.tarnwick/live, in listing order. The record of a wrapper whose
  // process is gone is deleted together with its socket ~/.tarnwick/live/<pid>.sock (the file's own
  // name gives the path, never the record). A file that cannot be read or decoded, or whose `pid` or
  // `socket` disagrees with its name, is passed over and left where it is.
  static std::vector<LiveRecord> records(const std::filesystem::path& home);

  // The running wrappers and the phone messages typed into live terminals so far (the lines of
  // ~/.tarnwick/live-sent.log; 0 when it cannot be read). Counting clears stale records.
  struct Summary {
    int64_t running = 0;
    int64_t phoneMessages = 0;
    bool operator==(const Summary&) const = default;
  };
  static Summary summary(const std::filesystem::path& home);
  // Notes one phone message typed into a live terminal: a line with the time to ~/.tarnwick/live-sent.log,
  // appended, or written as the whole file when there is none yet. Never fails; makes no folder.
  static void noteDelivered(const std::filesystem::path& home, Date now);

  // The chat the record file at `record` names now (lower case), when it names one.
  static std::optional<std::string> followedID(const std::filesystem::path& record);
  // What becomes of a chat that went on under another id in the same terminal, told the record's
  // agent, the chat it named before and the one it names now. The layers that know chats and
  // accounts supply it.
  using Moved = std::function<void(const std::string& agent, const std::string& previous, const std::string& id)>;
  // The agent in the live terminal whose record is `recordPath` reports that it now runs chat
  // `sessionID` (a UUID, stored lower-cased). The record's "sessionID" changes, and when it named
  // another chat before, `moved` (when set) is told. Nothing happens for a record outside
  // ~/.tarnwick/live, a file that is no .json, an id that is no UUID or a record that cannot be read;
  // failures are silent.
  static void follow(std::string_view sessionID, const std::filesystem::path& recordPath,
                     const std::filesystem::path& home, const Moved& moved);
};

}  // namespace tarnwick
