#pragma once
// Tells the phone when Claude Code or Codex stopped on a usage limit or a failed model request, also
// for chats the service did not start. Every 15 seconds it reads what the agents appended to their
// own logs, recognises the lines such a stop leaves and files one notification per stop; a usage
// limit is also handed to the limit callback, which records it for a chat that runs in a live
// terminal.
//
// A pass reads on the blocking pool and then, back on the actor, awaits the limit callback and the
// report callback one at a time, in the order the stops were found. Only the first sight of a log
// that was there before the service started starts at its end; a log born since is read from its
// start, so the first turn of a new chat that stops at once is reported too.
#include <asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/Actor.hpp"
#include "base/AsyncLock.hpp"
#include "base/BoundedMap.hpp"
#include "base/Date.hpp"
#include "base/Json.hpp"
#include "core/Models.hpp"

namespace tarnwick {

class StopWatcher : public Actor {
 public:
  using Path = std::filesystem::path;

  // One agent log found by the walk.
  struct Log {
    Agent agent = Agent::claude;
    Path file;
    std::optional<int64_t> size;  // none: the size could not be read
    std::optional<Date> born;     // none where the file system keeps no birth time
    uint64_t inode = 0;
  };

  // What the watcher reads of the chat service's transcripts (the chat service sits above the
  // accounts). Blocking calls that never throw.
  class Logs {
   public:
    virtual ~Logs() = default;
    // Claude's logs, then Codex's, changed less than `within` seconds before `now`, in walk order.
    virtual std::vector<Log> recent(double within, Date now) = 0;
    // The chat id a log's path gives.
    virtual std::string sessionID(Agent agent, const Path& file) const = 0;
    // The working folder a log entry names.
    virtual std::optional<std::string> cwd(Agent agent, const json::Value& entry) const = 0;
  };

  using IdleSeconds = std::function<std::optional<double>()>;
  using OnLimit = std::function<asio::awaitable<void>(Agent agent, std::string chat, std::string text)>;
  using Report = std::function<asio::awaitable<void>(CreateRequest request)>;

  struct Options {
    // Where the file reads run; none: on the actor itself.
    std::optional<Executor> blocking;
    std::shared_ptr<Clock> clock;  // none: the system clock
    // When the service started; none: the clock's time at construction.
    std::optional<Date> started;
    double period = 15;
  };

  StopWatcher(Executor executor, Path home, IdleSeconds idleSeconds, OnLimit onLimit, Report report,
              std::shared_ptr<Logs> logs, Options options);

  // Scans every period until cancelled.
  asio::awaitable<void> run();
  // One pass at `now`: the requests it reported, in report order. Never fails.
  asio::awaitable<std::vector<CreateRequest>> scan(Date now);
  // The request one log entry calls for, or none.
  static std::optional<CreateRequest> stop(Agent agent, const json::Value& entry);
  // Replaces the limit callback (none: limits are only reported).
  asio::awaitable<void> setOnLimit(OnLimit onLimit);

  // How much of a log one pass reads, and of a Codex log's head when it is first seen.
  static constexpr int64_t kWindow = 4 * 1024 * 1024;
  static constexpr int64_t kHead = 256 * 1024;
  // Logs changed longer ago than this are not opened.
  static constexpr double kRecent = 600;
  // The same title for the same log is reported once in this time.
  static constexpr double kRepeat = 1800;
  // Notices remembered against repeats; far more than one half hour sees.
  static constexpr size_t kSentKept = 4096;
  // The developer counts as at the Mac below this idle time.
  static constexpr double kAway = 120;
  // A log born this little before the start still counts as born since.
  static constexpr double kBirthSlack = 0.05;

 private:
  // How far one log has been read.
  struct Position {
    int64_t offset = 0;
    uint64_t inode = 0;
    // Inside a line longer than the window: what comes before the next line feed is passed over.
    bool skipping = false;
  };
  // One stop found by the read half of a pass.
  struct Found {
    Agent agent = Agent::claude;
    std::string path;
    std::string chat;
    std::string folder;  // the working folder, empty when unknown
    CreateRequest request;
  };
  struct ReadState;

  asio::awaitable<std::vector<CreateRequest>> scanHere(Date now);
  asio::awaitable<void> setOnLimitHere(OnLimit onLimit);
  // The read half of a pass: walks, reads and classifies, updating the positions; blocking.
  static std::vector<Found> readPass(ReadState& state, Logs& logs, Date now, Date started);
  static void readLog(ReadState& state, Logs& logs, const Log& log, std::vector<Found>& found);
  static std::optional<std::string> codexFolder(Logs& logs, const Path& file);
  bool underClaudeFolder(const std::string& folder) const;

  Path home_;
  IdleSeconds idleSeconds_;
  OnLimit onLimit_;
  Report report_;
  std::shared_ptr<Logs> logs_;
  Options options_;
  Date started_;
  std::shared_ptr<ReadState> state_;
  // When each report key ("<path>|<title>") was last accepted.
  BoundedMap<std::string, Date> sent_{kSentKept};
  // One pass at a time, also across its waits.
  AsyncLock passing_;
};

}  // namespace tarnwick
