#pragma once
// The developer's saved project commands (actions.json), their runs (action-runs.json) and their
// schedules: one actor. The list is never cached: every operation reads the file again, so what the
// command line writes from its own process is what the next call sees. Every writer of the list, the
// command line included, holds an flock on ~/.tarnwick/actions.lock across its read and its write;
// readers take none (the file is replaced atomically).
#include <sys/types.h>

#include <asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/Actor.hpp"
#include "base/Date.hpp"
#include "base/JsonFields.hpp"

namespace tarnwick {

namespace process {
class Child;
}

struct ActionSuggestion;

struct ActionSchedule {
  std::string every;  // "hourly", "daily" or "weekdays"
  std::optional<int64_t> hour;
  std::optional<int64_t> minute;

  // `every` one of the three kinds exactly, `hour` 0...23, `minute` 0...59 when present.
  bool valid() const;
  friend bool operator==(const ActionSchedule&, const ActionSchedule&) = default;
  static constexpr auto jsonFields =
      json::fields(json::field("every", &ActionSchedule::every), json::field("hour", &ActionSchedule::hour),
                   json::field("minute", &ActionSchedule::minute));
};

struct SavedAction {
  std::string id;
  std::string name;
  std::string project;
  std::string directory;
  std::string executable;
  std::vector<std::string> arguments;
  std::optional<std::map<std::string, std::string>> environment;
  std::optional<bool> confirm;
  std::optional<ActionSchedule> schedule;

  friend bool operator==(const SavedAction&, const SavedAction&) = default;
  static constexpr auto jsonFields = json::fields(
      json::field("id", &SavedAction::id), json::field("name", &SavedAction::name),
      json::field("project", &SavedAction::project), json::field("directory", &SavedAction::directory),
      json::field("executable", &SavedAction::executable), json::field("arguments", &SavedAction::arguments),
      json::field("environment", &SavedAction::environment), json::field("confirm", &SavedAction::confirm),
      json::field("schedule", &SavedAction::schedule));
};

struct ActionRun {
  std::string id;
  std::string actionID;
  std::string requestID;
  std::string name;
  std::string project;
  std::string state;  // running, stopping, succeeded, failed, stopped, interrupted
  Date startedAt;
  std::optional<Date> endedAt;
  std::optional<int32_t> exitCode;
  std::string output;
  bool truncated = false;

  static constexpr auto jsonFields =
      json::fields(json::field("id", &ActionRun::id), json::field("actionID", &ActionRun::actionID),
                   json::field("requestID", &ActionRun::requestID), json::field("name", &ActionRun::name),
                   json::field("project", &ActionRun::project), json::field("state", &ActionRun::state),
                   json::field("startedAt", &ActionRun::startedAt), json::field("endedAt", &ActionRun::endedAt),
                   json::field("exitCode", &ActionRun::exitCode), json::field("output", &ActionRun::output),
                   json::field("truncated", &ActionRun::truncated));
};

// The system refused to start an action's program; `code` is its error number. Answered as an
// internal error.
struct ActionLaunchError : std::runtime_error {
  explicit ActionLaunchError(int number);
  int code;
};

class Actions : public Actor, public std::enable_shared_from_this<Actions> {
 public:
  // Told about every run that ends, after its final state was written; awaited off the actor.
  using Completion = std::function<asio::awaitable<void>(ActionRun)>;

  static constexpr size_t kMaxListBytes = 262'144;
  static constexpr size_t kMaxActions = 100;
  static constexpr size_t kOutputLimit = 262'144;
  static constexpr size_t kKeptRuns = 50;
  static constexpr size_t kMaxProcesses = 4;
  static constexpr size_t kMaxRequestIDs = 500;

  // `home` holds .tarnwick; `blocking` runs the file work. Touches no file.
  Actions(Executor executor, Executor blocking, std::filesystem::path home, Completion completion,
          std::shared_ptr<Clock> clock);
  ~Actions() override;

  // --- the saved list (synchronous forms for the command line's own process) ----------------------
  // The validated list of `data`, checked in order: size, decoding (DecodeError), count, duplicate
  // ids, each record's rules (ServiceError::badRequest).
  static std::vector<SavedAction> decodeDefinitions(std::string_view data);
  // The stored list; a missing file is an empty one, a link is badRequest.
  static std::vector<SavedAction> readDefinitions(const std::filesystem::path& home);
  // Validates `data` and replaces the file with it encoded anew, under the writers' lock.
  static void writeDefinitions(const std::filesystem::path& home, std::string_view data);
  // Reads, changes with `change` and writes the list under the writers' lock.
  static void changeDefinitions(const std::filesystem::path& home,
                                const std::function<void(std::vector<SavedAction>&)>& change);

  asio::awaitable<std::vector<SavedAction>> definitions();
  asio::awaitable<void> saveDefinitions(std::string data);
  // Sets (or with none clears) one action's schedule: badRequest for an invalid one, notFound for an
  // unknown id.
  asio::awaitable<void> setSchedule(std::string id, std::optional<ActionSchedule> schedule);
  // Saves an accepted suggestion at the end of the list; one whose id is already saved changes nothing.
  asio::awaitable<void> add(ActionSuggestion suggestion);
  // Removes every saved action with that id: notFound when there is none, the file then untouched.
  asio::awaitable<void> remove(std::string id);

  // --- runs ---------------------------------------------------------------------------------------
  asio::awaitable<ActionRun> start(std::string actionID, std::string requestID);
  // Every kept run, newest first, without output.
  asio::awaitable<std::vector<ActionRun>> list();
  asio::awaitable<ActionRun> run(std::string id);
  asio::awaitable<ActionRun> stop(std::string id);

  // --- schedules ----------------------------------------------------------------------------------
  // The latest slot of `schedule` at or before `before` in the time zone `zone` (an ICU id such as
  // "Europe/Berlin"; empty: the host's zone as it is now). Nothing for an invalid schedule.
  static std::optional<Date> lastSlot(const ActionSchedule& schedule, Date before, const std::string& zone = "");
  // The request id a slot's start sends: a SHA-256 of "schedule|<id>|<seconds>" as upper-case UUID text.
  static std::string slotRequestID(std::string_view actionID, Date slot);
  // One pass: starts every scheduled action whose latest slot is less than 120 s old. Never fails.
  asio::awaitable<void> tickSchedules(Date now);

  // The environment of an action's process: the five fixed variables under the action's own.
  // badRequest for a key that is empty or holds "=" or NUL, or a value that holds NUL.
  static std::map<std::string, std::string> environmentOf(const SavedAction& action, const std::filesystem::path& home);

 private:
  // A run's process and the tail of its output in a ring of kOutputLimit bytes, which the reader fills
  // straight from the pipe: filled from the front first, then written over from `next` on.
  struct Process {
    std::shared_ptr<process::Child> child;
    std::unique_ptr<char[]> ring;
    size_t filled = 0;
    size_t next = 0;
    uint64_t total = 0;
    // Where the next read goes: the ring's free or oldest bytes up to its end, at most `most`.
    std::span<char> room(size_t most);
    // `n` bytes were read into room().
    void wrote(size_t n);
    // The last kOutputLimit bytes (or fewer), oldest first.
    std::string tail() const;
  };
  // A run as the strand hands it out: a running run's output is still the raw tail, decoded by the
  // caller off the strand.
  struct Copy {
    ActionRun run;
    std::optional<std::string> tail;
    ActionRun decoded() &&;
  };
  // The run of `copy`, a running run's tail decoded on `pool` (the service pool, off the strand):
  // 256 KiB of output would otherwise be decoded on the caller's thread, which for a route is a
  // network thread. Not the blocking pool, which a save waiting for the disk may hold.
  static asio::awaitable<ActionRun> decodedOn(Executor pool, Copy copy);

  // Runs on the strand.
  asio::awaitable<void> load();
  // `durable`: the file is on the disk before the save ends (a run's end); other saves are only
  // renamed into place, since the next one follows within seconds.
  asio::awaitable<void> save(bool durable = false);
  asio::awaitable<Copy> startHere(std::string actionID, std::string requestID);
  asio::awaitable<std::vector<ActionRun>> listHere();
  asio::awaitable<Copy> runHere(std::string id);
  asio::awaitable<Copy> stopHere(std::string id);
  // What one turn of a run's reader did.
  enum class Drained { more, empty, ended };
  // Reads the run's pipe `fd` (non-blocking) straight into its ring until it is empty, ends, or
  // kSliceBytes were read, then starts an output save when one is due. Called by the reader, which
  // runs on the strand.
  Drained drainHere(const std::string& runID, int fd);
  // The same for output nobody keeps (the run or its actor is gone): read and dropped, so the program
  // is never held up by a full pipe.
  static Drained dropOutput(int fd);
  // The save that output causes, on the strand but awaited by nobody, so the pipe is read meanwhile.
  static asio::awaitable<void> saveOutput(std::weak_ptr<Actions> self);
  // The finished run for the completion, when the run is still kept.
  asio::awaitable<std::optional<ActionRun>> finish(std::string runID, int code);
  asio::awaitable<std::optional<ActionRun>> finishHere(std::string runID, int code);
  asio::awaitable<void> killLate(std::string runID, std::shared_ptr<process::Child> child);
  // A copy of a run with its output as it is now.
  ActionRun withOutput(const ActionRun& run) const;
  Copy copyOf(const ActionRun& run) const;
  ActionRun* find(const std::string& id);
  // Reads the output, then ends the run through finish and the completion.
  static asio::awaitable<void> follow(std::weak_ptr<Actions> self, std::shared_ptr<process::Child> child,
                                      std::string runID);
  static asio::awaitable<void> escalate(std::weak_ptr<Actions> self, std::shared_ptr<process::Child> child,
                                        std::string runID, Executor executor);
  std::shared_ptr<process::Child> launch(const SavedAction& action);

  Executor executor_;
  Executor blocking_;
  std::filesystem::path home_;
  Completion completion_;
  std::shared_ptr<Clock> clock_;
  std::vector<ActionRun> runs_;  // newest first
  std::map<std::string, std::unique_ptr<Process>> processes_;
  std::map<std::string, std::string> requestIDs_;
  // The encoding of each finished run, which no longer changes: shared with the writes, never copied.
  std::map<std::string, std::shared_ptr<const std::string>> encoded_;
  bool loaded_ = false;
  // The run file did not decode when loaded: it is moved aside before the first write.
  bool undecodable_ = false;
  Date lastSave_ = Date::distantPast();
  bool outputSaving_ = false;
  // The run file's writes, in the order they were encoded.
  asio::strand<Executor> writes_;
};

}  // namespace tarnwick
