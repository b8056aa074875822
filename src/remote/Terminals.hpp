#pragma once
// Shells on the phone, and the commands agents run as the developer.
//
// Each phone terminal is the developer's login shell on a new pseudo-terminal, the leader of its own
// session with the terminal as its controlling terminal (job control, Ctrl-C and sudo work). Its
// output goes into a 2 MiB ring that the phone reads by byte offset (offsets count every byte ever
// written, so they never go back when old bytes fall out); its keys are written to the master side.
// A command an agent asks to run (a run) waits for the developer's decision and, once approved, runs
// as "-c" of the login shell in a terminal of its own, whose quiet prompts are reported through
// onNeedsInput and whose exit settles the run.
//
// Not an actor: any task calls it, and one mutex guards the maps and every terminal's fields; no
// call holds it while it writes to a terminal, waits or calls a callback. The output readers, the
// exit watchers, the prompt checks and the delayed steps all run on one strand
// ("dev.mirrow.terminals"), as do the long polls' waits, so that the one-slot wake-ups they share need
// no lock of their own.
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/Actor.hpp"
#include "base/Date.hpp"
#include "base/JsonFields.hpp"
#include "core/Models.hpp"

namespace tarnwick::remote {

// Starts `task` on `on` without waiting for it; a failure is logged under `what`.
void spawnLogged(const Executor& on, asio::awaitable<void> task, const char* what);

// One terminal as listed.
struct TerminalInfo {
  std::string id;
  std::string title;
  std::string cwd;
  Date createdAt;
  bool running = true;
  std::optional<int32_t> exitCode;
  std::optional<std::string> runID;

  static constexpr auto jsonFields =
      json::fields(json::field("id", &TerminalInfo::id), json::field("title", &TerminalInfo::title),
                   json::field("cwd", &TerminalInfo::cwd), json::field("createdAt", &TerminalInfo::createdAt),
                   json::field("running", &TerminalInfo::running), json::field("exitCode", &TerminalInfo::exitCode),
                   json::field("runID", &TerminalInfo::runID));
};

// A window of a terminal's output: `data` in base64, `start` its first offset (beyond the one asked
// for when bytes in between fell out), `next` the offset to ask for next, `more` whether bytes past
// the window were held back by the size limit.
struct TerminalOutput {
  std::string data;
  int64_t next = 0;
  bool running = true;
  std::optional<int32_t> exitCode;
  std::optional<int64_t> start;
  std::optional<bool> more;

  static constexpr auto jsonFields =
      json::fields(json::field("data", &TerminalOutput::data), json::field("next", &TerminalOutput::next),
                   json::field("running", &TerminalOutput::running), json::field("exitCode", &TerminalOutput::exitCode),
                   json::field("start", &TerminalOutput::start), json::field("more", &TerminalOutput::more));
};

// The JSON of a window, byte for byte as json::encode writes it, without passing megabytes of
// base64 through the general encoder (which looks at every character): the window's other fields
// go through it, the data is set in by hand.
std::string encodeOutput(TerminalOutput out);

// A terminal closed while an output wait was under way: the waiting caller is told (500 over HTTP,
// "disconnected" on the live socket) rather than left without an answer.
struct TerminalClosed : std::runtime_error {
  TerminalClosed() : std::runtime_error("the terminal was closed") {}
};

// The registry's waits (tests shorten some).
struct TerminalTimings {
  // From an exit to its recording, so that the reader takes the last output first.
  std::chrono::milliseconds exitDelay{300};
  // A run's terminal is examined for a prompt this long after its last read...
  std::chrono::milliseconds checkDelay{1300};
  // ...and only when it has been quiet at least this long.
  std::chrono::milliseconds quiet{1200};
  // The pause before a write the full terminal refused is tried again, and how long a terminal
  // that takes nothing is waited for before the input is refused as busy.
  std::chrono::milliseconds writeRetry{2};
  std::chrono::milliseconds writeGiveUp{10'000};
  // From the hang-up of a closed terminal to the kill of a process that ignores it.
  std::chrono::milliseconds killAfter{5'000};
  // How often a run's wait looks again.
  std::chrono::milliseconds runPoll{200};
  // How long one second of a caller's wait lasts: output and run waits are asked in seconds and cut
  // to 25 and 120 of them (tests shorten the second to see those limits without waiting minutes).
  std::chrono::duration<double> second{1.0};
};

class Terminals : public Actor, public std::enable_shared_from_this<Terminals> {
 public:
  // A prompt seen at the end of a run's output.
  struct Prompt {
    std::string prompt;
    bool secret = false;
    friend bool operator==(const Prompt&, const Prompt&) = default;
  };

  using NeedsInput = std::function<void(RunStatus run, std::string terminalID, std::string prompt, bool secret)>;
  using InputDone = std::function<void(std::string runID)>;

  static constexpr std::string_view kApprove = "Run on my Mac";
  static constexpr std::string_view kOpenTerminal = "Open the terminal";

  static constexpr size_t kMostRunning = 12;
  static constexpr size_t kMostExited = 32;
  static constexpr size_t kRetained = 2'097'152;
  static constexpr size_t kReadSize = 65'536;
  static constexpr size_t kMostInput = 65'536;
  static constexpr double kLongestOutputWait = 25;
  static constexpr double kLongestRunWait = 120;
  static constexpr size_t kMostKeptRuns = 500;
  static constexpr double kRunKeptSeconds = 24 * 3600;
  static constexpr size_t kRunOutput = 20'000;
  static constexpr size_t kRunTail = 65'536;
  static constexpr size_t kPromptTail = 2'000;
  static constexpr size_t kLongestPrompt = 200;
  static constexpr size_t kTitleLength = 60;
  // Exit codes of runs that never ran to their end: the approval could not start the command, or its
  // terminal was closed under it.
  static constexpr int32_t kCouldNotStart = 126;
  static constexpr int32_t kClosed = 129;

  using Timing = TerminalTimings;

  // `home` is the developer's home folder ("~", and HOME in every terminal); `shell` replaces the
  // login shell of the password database (tests run bash, dash and zsh).
  Terminals(Executor executor, std::filesystem::path home, std::shared_ptr<Clock> clock,
            std::optional<std::string> shell = std::nullopt, Timing timing = {});
  ~Terminals() override;

  // Installed by the composition before the first run.
  void setCallbacks(NeedsInput needsInput, InputDone inputDone);

  // The login shell: the password database's, "/bin/sh" when it names none.
  static std::string loginShell();

  // --- terminals ---
  // Throws badRequest (no such folder, no terminal, no start) or tooMany (12 run already).
  TerminalInfo open(int64_t cols, int64_t rows, std::optional<std::string> cwd,
                    std::optional<std::string> command = std::nullopt, std::optional<std::string> title = std::nullopt,
                    std::optional<std::string> runID = std::nullopt);
  // Newest first.
  std::vector<TerminalInfo> list() const;
  bool exists(const std::string& id) const;
  // The bytes after `after`, at once when there are some (or the process has ended), else after new
  // output or `wait` seconds (at most 25). Throws badRequest (a negative offset), notFound, Cancelled,
  // or TerminalClosed when the terminal is closed during the wait.
  asio::awaitable<TerminalOutput> output(std::string id, int64_t after, double wait, int64_t maxBytes);
  // Types the bytes, one input at a time per terminal; a full terminal is tried again every 2 ms
  // and refused as busy after 10 s without progress (what was written stays written). A `secret`
  // answer is typed only while the terminal does not echo (else busy, nothing typed). Throws
  // badRequest (more than 64 KiB), notFound (unknown, exited or unwritable), busy.
  asio::awaitable<void> input(std::string id, std::string bytes, bool secret = false);
  // Throws notFound for an unknown or exited terminal.
  void resize(const std::string& id, int64_t cols, int64_t rows);
  // Hangs the terminal up (SIGKILL 5 s later if its process lives on) and forgets it; a run's
  // terminal finishes its run with 129 and its output so far. Throws notFound.
  void close(const std::string& id);
  // Closes every terminal (the service's end), killing what still runs after `grace`.
  asio::awaitable<void> closeAll(std::chrono::milliseconds grace = std::chrono::milliseconds(300));

  // --- runs ---
  RunStatus request(RunInfo info);
  void attach(const std::string& run, const std::string& item);
  RunStatus run(const std::string& id) const;
  // Approves or declines a waiting run, once. `item` is the answered item: a run asked about by
  // another item is left alone. A failed start finishes the run with 126 and the failure's text, and
  // the failure is thrown.
  RunStatus decide(const std::string& id, bool approve, std::optional<std::string> item = std::nullopt);
  void expire(const std::string& id);
  // The run once it is settled (finished, declined, expired), or as it is after `timeout` seconds
  // (at most 120).
  asio::awaitable<RunStatus> wait(std::string id, double timeout);

  // --- the text of a terminal ---
  // Output as plain text: escape sequences removed, CR LF as LF, and each line only what follows its
  // last carriage return.
  static std::string plain(std::string_view text);
  // The prompt the output ends with, when its last line reads like a password prompt or a question.
  static std::optional<Prompt> waitingPrompt(std::string_view text);

  // For tests: the processes of the terminals still registered, and the runs kept.
  std::optional<int> pidOf(const std::string& id) const;
  size_t keptRuns() const;
  size_t keptTerminals() const;

 private:
  struct Session;
  struct Waiter;
  struct RunEntry {
    RunStatus status;
    // When it reached a final state (monotonic seconds), for the keeping rules.
    std::optional<double> settledAt;
    // An approval is opening its terminal.
    bool starting = false;
  };

  std::shared_ptr<Session> find(const std::string& id) const;
  void startWatchers(const std::shared_ptr<Session>& session);
  static asio::awaitable<void> reading(std::weak_ptr<Terminals> weak, std::shared_ptr<Session> session);
  static asio::awaitable<void> watchingExit(std::weak_ptr<Terminals> weak, std::shared_ptr<Session> session);
  static asio::awaitable<void> checkingLater(std::weak_ptr<Terminals> weak, std::weak_ptr<Session> session);
  static asio::awaitable<void> killingLater(std::weak_ptr<Terminals> weak, std::shared_ptr<Session> session,
                                            std::chrono::milliseconds after);
  static asio::awaitable<TerminalOutput> outputHere(std::shared_ptr<Terminals> self, std::shared_ptr<Session> session,
                                                    int64_t after, double wait, int64_t maxBytes);
  static asio::awaitable<void> writing(std::shared_ptr<Terminals> self, std::shared_ptr<Session> session,
                                       std::string bytes);
  static asio::awaitable<RunStatus> waitHere(std::shared_ptr<Terminals> self, std::string id, double timeout);
  // Takes what the master side holds (on the strand); false once it has ended.
  bool take(const std::shared_ptr<Session>& session);
  void recordExit(const std::shared_ptr<Session>& session, int code);
  void checkWaiting(const std::shared_ptr<Session>& session);
  void finishRun(const std::string& runID, const std::shared_ptr<Session>& session, int32_t code);
  // Under the lock: the run settles now.
  void settleLocked(RunEntry& entry);
  void pruneLocked();
  void hangUp(const std::shared_ptr<Session>& session);
  TerminalInfo infoLocked(const Session& s) const;

  std::filesystem::path home_;
  std::shared_ptr<Clock> clock_;
  std::optional<std::string> shell_;
  Timing timing_;

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;
  // Opens under way (they count toward the running ones), and the order terminals were opened in.
  size_t opening_ = 0;
  uint64_t seq_ = 0;
  std::map<std::string, RunEntry> runs_;
  NeedsInput needsInput_;
  InputDone inputDone_;
  // The readers' buffer, on the strand only.
  std::string scratch_;
};

}  // namespace tarnwick::remote
