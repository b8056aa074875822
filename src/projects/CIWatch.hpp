#pragma once
// Tells the phone when a GitHub Actions run of a branch the developer works on has just failed, and
// hands the failure to that chat's agent when the developer taps the offer. An actor: one pass or
// answer at a time, with every program (git, gh) run on the blocking pool and awaited, so an answer
// never waits behind a gh that hangs. What it has seen lives in ~/.tarnwick/ci-seen.json (0600).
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
#include "base/Date.hpp"
#include "core/Models.hpp"
#include "transcripts/ChatRecords.hpp"

namespace tarnwick {

class ChatReading;
class ChatSending;
class Store;
class PushService;

struct CIWatchOptions {
  // Absent: this process's environment with PATH as the watcher searches it.
  std::optional<std::map<std::string, std::string>> environment;
  // Each git or gh run is killed with what it started after this long.
  double commandLimit = 30;
};

class CIWatch : public Actor {
 public:
  // One workflow run as gh lists it.
  struct Run {
    std::string status;
    std::optional<std::string> conclusion;  // none while it has none (gh writes "" then)
    std::string name;
    std::string url;
    std::optional<std::string> headSha;
    int64_t databaseId = 0;
  };
  // A fix offer waiting for its item's answer.
  struct Action {
    Agent agent = Agent::claude;
    std::string sessionID;
    std::string prompt;
    std::string label;
    bool operator==(const Action&) const = default;
  };
  // The contents of ci-seen.json. `seen` dates each run key's last sighting, so states and alerts of
  // runs nobody looks at any more can go.
  struct Seen {
    std::map<std::string, std::string> states;
    std::set<std::string> alerted;
    std::map<std::string, Action> actions;
    std::map<std::string, Date> seen;
  };
  using Options = CIWatchOptions;

  static constexpr double kWindow = 86400;
  static constexpr double kForgetAfter = 30 * 86400.0;

  CIWatch(Executor executor, Executor blocking, std::shared_ptr<ChatReading> chats,
          std::shared_ptr<ChatSending> sending, std::shared_ptr<Store> store, std::shared_ptr<PushService> push,
          std::filesystem::path home, std::shared_ptr<Clock> clock, Options options = {});

  // One pass over the folders of the chats changed in the day before `now`. Never fails.
  asio::awaitable<void> poll(Date now);
  // Sends the fix request of the offer behind `itemID` when `answer` is its label. Not one of ours:
  // nothing. Another answer, or an item no longer waiting: ServiceError::badRequest.
  asio::awaitable<void> handleAnswer(std::string itemID, std::string answer);
  // A copy of what is remembered.
  asio::awaitable<Seen> remembered();

  // The environment the watcher gives its programs when none is given: this process's, with PATH its
  // own PATH, then home/.local/bin, /opt/homebrew/bin and /usr/local/bin.
  static std::map<std::string, std::string> defaultEnvironment(const std::filesystem::path& home);
  // The first absolute folder of the environment's PATH holding an executable `name`. A relative
  // entry (".") would pick whatever repository the service was started in.
  static std::optional<std::string> executable(const std::string& name,
                                               const std::map<std::string, std::string>& environment);
  // gh's `run list` output: the first run, or nothing for output that is no array of runs with their
  // required fields (a databaseId past 64 bits included).
  static std::optional<Run> firstRun(const std::string& output);
  // ci-seen.json's text, and back; nothing for a file that is not an object of states, alerted and
  // actions. An entry that does not decode is left out alone. Keys without a sighting count as seen
  // at `loaded`.
  static std::optional<Seen> decode(const std::string& text, Date loaded);
  static std::string encode(const Seen& seen);
  // The same text handed to `piece` in order, a part of about half a megabyte at a time.
  static void encode(const Seen& seen, const std::function<void(std::string)>& piece);
  // Encodes `seen` now, on the caller's executor, and writes it to `file` (atomically, 0600, on the
  // disk) on `writes`, a serial executor on the blocking pool: each piece as soon as it is encoded,
  // so the disk works while the rest is encoded. `first` runs there before the file is made. The
  // awaitable ends once the file is in place, or throws the write's failure.
  static asio::awaitable<void> store(const Seen& seen, std::filesystem::path file, Executor writes,
                                     std::function<void()> first = {});

 private:
  asio::awaitable<void> pollHere(Date now);
  asio::awaitable<void> answerHere(std::string itemID, std::string answer);
  Seen rememberedHere() const { return seen_; }
  // Runs a program with the watcher's environment on the blocking pool: its standard output when it
  // ended with 0 within the limit and wrote UTF-8, else nothing.
  asio::awaitable<std::optional<std::string>> command(std::string program, std::vector<std::string> args,
                                                      std::string folder);
  // Handles one chat's folder in a pass.
  asio::awaitable<void> check(std::string gh, SessionSummary chat, std::string folder, Date now);
  // Drops offers whose item is gone or answered, and runs not seen for kForgetAfter.
  asio::awaitable<void> prune(Date now);
  // Writes the memory as it is now; a failure is logged and the memory kept for the next save.
  asio::awaitable<void> save();
  static std::string encodeInto(const Seen& seen, const std::function<void(std::string)>* piece);
  // Moves a file that did not decode aside (and says so), so it is never written over.
  static void keepAside(const std::filesystem::path& file, const Clock& clock);

  Executor blocking_;
  // The file's writes, in the order they were encoded.
  asio::strand<Executor> writes_;
  std::shared_ptr<ChatReading> chats_;
  std::shared_ptr<ChatSending> sending_;
  std::shared_ptr<Store> store_;
  std::shared_ptr<PushService> push_;
  std::filesystem::path home_;
  std::filesystem::path file_;
  std::shared_ptr<Clock> clock_;
  std::map<std::string, std::string> environment_;
  double commandLimit_;
  Seen seen_;
  // The file was there but did not decode: moved aside before the first save.
  bool undecodable_ = false;
  // Answers whose message is being sent: a second one must not send it again.
  std::set<std::string> answering_;
};

}  // namespace tarnwick
