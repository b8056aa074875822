// The runs of saved actions: start, output, finish, stop, and the run file that keeps the newest 50
// across restarts.
#include <errno.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <atomic>
#include <system_error>
#include <utility>

#include "base/Caught.hpp"
#include "base/Errors.hpp"
#include "base/Files.hpp"
#include "base/Json.hpp"
#include "base/MoveAside.hpp"
#include "base/Process.hpp"
#include "base/Text.hpp"
#include "base/Uuid.hpp"
#include "core/Config.hpp"
#include "core/ServiceError.hpp"
#include "projects/Actions.hpp"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

constexpr double kSavePause = 2;
// One read from a run's pipe, smaller than the pipe (1 MiB): reads of a megabyte were slower for a fast writer (the
// copies leave the processor's caches).
constexpr size_t kReadBytes = 65'536;
// What a reader takes from its pipe before the strand's other callers get their turn.
constexpr size_t kSliceBytes = 1'048'576;

bool unfinished(const ActionRun& run) { return run.state == "running" || run.state == "stopping"; }

fs::path runFile(const fs::path& home) { return Config::directory(home) / "action-runs.json"; }

// What one write of the run file is made of, taken on the strand without encoding anything: finished
// runs by their shared encoding (or a copy when not yet encoded), running ones with their raw tail.
struct RunsPiece {
  std::shared_ptr<const std::string> encoded;
  std::optional<ActionRun> run;
  std::optional<std::string> tail;
};

struct RunsWrite {
  std::vector<RunsPiece> pieces;
  // The encodings of finished runs made by this write, for the actor to keep.
  std::vector<std::pair<std::string, std::shared_ptr<const std::string>>> fresh;
};

// Encodes the pieces and writes them one after another into the run file (off the strand: with 50
// kept runs the file is 12.5 MB), never joined into one text; with `durable`, the disk takes each
// piece while the next is encoded.
void writeRuns(const fs::path& home, RunsWrite& write, bool durable) {
  files::ensureFolder(Config::directory(home));
  auto produce = [&write](const files::PieceWriter& put) {
    put("[");
    bool first = true;
    for (auto& piece : write.pieces) {
      if (!first) put(",");
      first = false;
      if (piece.encoded) {
        put(*piece.encoded);
        continue;
      }
      ActionRun& run = *piece.run;
      if (piece.tail) {
        // Decoded when saved, not per chunk: a character cut at the front shows as one U+FFFD.
        run.output = text::sanitizeUtf8(*piece.tail);
        put(json::encode(run));
        continue;
      }
      auto encoded = std::make_shared<const std::string>(json::encode(run));
      put(*encoded);
      write.fresh.emplace_back(run.id, std::move(encoded));
    }
    put("]");
  };
  files::atomicWritePieces(runFile(home), produce, 0600, durable ? files::Sync::disk : files::Sync::none);
}

// Kept for the developer to look at instead of being overwritten, as the other state files are: a
// file that is there and cannot be moved fails the save, so it is never written over.
void moveRunsAside(const fs::path& home, const Clock& clock) {
  std::error_code ec;
  fs::path file = runFile(home);
  auto aside = files::moveAside(file, clock, ec);
  if (!aside) {
    if (ec && ec != std::errc::no_such_file_or_directory) throw std::system_error(ec, "keeping " + file.string());
    return;
  }
  std::string line = "Tarnwick could not read " + file.string() + "; it was kept as " + aside->string() + ".\n";
  ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
}

struct ReadRuns {
  std::optional<std::vector<ActionRun>> runs;
  bool undecodable = false;
};

// The stored runs; a file that does not decode reads as none, and says so. A file that cannot be read
// is the caller's failure.
ReadRuns readRuns(const fs::path& home) {
  ReadRuns read;
  std::optional<std::string> bytes = files::read(runFile(home));
  if (!bytes) return read;
  try {
    read.runs = json::decode<std::vector<ActionRun>>(*bytes);
  } catch (const DecodeError&) {
    read.undecodable = true;
  }
  return read;
}

bool usableFolder(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool executableFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

Actions::~Actions() {
  // Nothing of a run outlives the service that follows it.
  for (auto& [id, process] : processes_) process->child->signalGroup(SIGKILL);
}

ActionRun* Actions::find(const std::string& id) {
  for (auto& run : runs_)
    if (run.id == id) return &run;
  return nullptr;
}

ActionRun Actions::withOutput(const ActionRun& run) const {
  ActionRun copy = run;
  auto process = processes_.find(run.id);
  // Decoded when read, not per chunk: a character cut at the front shows as one U+FFFD.
  if (process != processes_.end()) copy.output = text::sanitizeUtf8(process->second->tail());
  return copy;
}

Actions::Copy Actions::copyOf(const ActionRun& run) const {
  Copy copy{run, std::nullopt};
  auto process = processes_.find(run.id);
  if (process != processes_.end()) copy.tail = process->second->tail();
  return copy;
}

ActionRun Actions::Copy::decoded() && {
  if (tail) run.output = text::sanitizeUtf8(*tail);
  return std::move(run);
}

asio::awaitable<ActionRun> Actions::decodedOn(Executor pool, Copy copy) {
  if (!copy.tail) co_return std::move(copy.run);
  auto decode = [copy = std::move(copy)]() mutable { return std::move(copy).decoded(); };
  ActionRun run = co_await offload(pool, std::move(decode));
  co_return run;
}

asio::awaitable<void> Actions::save(bool durable) {
  // Taken on the strand without encoding: the encoding and the joining happen with the write.
  RunsWrite write;
  write.pieces.reserve(runs_.size());
  for (const auto& run : runs_) {
    RunsPiece piece;
    auto memo = encoded_.find(run.id);
    if (memo != encoded_.end()) {
      piece.encoded = memo->second;
    } else {
      Copy copy = copyOf(run);
      piece.run = std::move(copy.run);
      piece.tail = std::move(copy.tail);
    }
    write.pieces.push_back(std::move(piece));
  }
  bool aside = std::exchange(undecodable_, false);
  // Written in the order taken, on the blocking pool.
  // Whether the bad file was moved before a write that then failed: a later save must not move the
  // good file another save may have written meanwhile.
  auto moved = std::make_shared<std::atomic<bool>>(false);
  auto job = [home = home_, clock = clock_, write = std::move(write), aside, durable, moved]() mutable {
    if (aside) {
      moveRunsAside(home, *clock);
      moved->store(true);
    }
    writeRuns(home, write, durable);
    return std::move(write.fresh);
  };
  std::vector<std::pair<std::string, std::shared_ptr<const std::string>>> fresh;
  std::exception_ptr failed;
  try {
    auto made = co_await offload(writes_, std::move(job));
    fresh = std::move(made);
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed) {
    if (aside && !moved->load()) undecodable_ = true;
    std::rethrow_exception(failed);
  }
  // A finished run never changes again; it may have been dropped meanwhile.
  for (auto& [id, encoded] : fresh)
    if (find(id) && !processes_.count(id)) encoded_.try_emplace(id, std::move(encoded));
  lastSave_ = clock_->now();
}

asio::awaitable<void> Actions::load() {
  if (loaded_) co_return;
  // Read, decoded and encoded again off the actor: the file may hold 50 runs of 256 KiB each.
  struct Loaded {
    std::vector<ActionRun> runs;
    std::map<std::string, std::shared_ptr<const std::string>> encoded;
    bool interrupted = false;
    bool undecodable = false;
  };
  auto read = [home = home_, now = clock_->now()] {
    Loaded loaded;
    auto found = readRuns(home);
    loaded.undecodable = found.undecodable;
    if (!found.runs) return loaded;
    loaded.runs = std::move(*found.runs);
    for (auto& run : loaded.runs) {
      if (unfinished(run)) {
        run.state = "interrupted";
        run.endedAt = now;
      }
      loaded.interrupted = loaded.interrupted || run.state == "interrupted";
      loaded.encoded.emplace(run.id, std::make_shared<const std::string>(json::encode(run)));
    }
    return loaded;
  };
  Loaded loaded = co_await offload(blocking_, std::move(read));
  // Another caller may have loaded meanwhile.
  if (loaded_) co_return;
  runs_ = std::move(loaded.runs);
  encoded_ = std::move(loaded.encoded);
  // A file that does not decode starts an empty list; it is kept aside at the first write.
  undecodable_ = loaded.undecodable;
  requestIDs_.clear();
  for (const auto& run : runs_) requestIDs_.emplace(run.requestID, run.id);
  loaded_ = true;
  if (loaded.interrupted) co_await save();
}

asio::awaitable<ActionRun> Actions::start(std::string actionID, std::string requestID) {
  auto copy = co_await onStrand(startHere(std::move(actionID), std::move(requestID)));
  // A running run's output is decoded off the strand its reader shares.
  ActionRun run = co_await decodedOn(executor_, std::move(copy));
  co_return run;
}

asio::awaitable<Actions::Copy> Actions::startHere(std::string actionID, std::string requestID) {
  co_await load();
  if (!uuid::isValid(requestID)) throw ServiceError::badRequest();
  auto earlier = [&]() -> std::optional<Copy> {
    auto known = requestIDs_.find(requestID);
    if (known == requestIDs_.end()) return std::nullopt;
    ActionRun* run = find(known->second);
    if (!run) throw ServiceError::notFound();
    if (run->actionID != actionID) throw ServiceError::badRequest();
    return copyOf(*run);
  };
  if (auto run = earlier()) co_return *run;
  auto list = co_await definitions();
  // The list was read off the actor: what another start did meanwhile counts.
  if (auto run = earlier()) co_return *run;
  auto action = std::find_if(list.begin(), list.end(), [&](const SavedAction& a) { return a.id == actionID; });
  if (action == list.end()) throw ServiceError::notFound();
  for (const auto& run : runs_) {
    if (run.actionID != actionID || !unfinished(run)) continue;
    if (requestIDs_.size() < kMaxRequestIDs) requestIDs_.emplace(requestID, run.id);
    co_return copyOf(run);
  }
  if (processes_.size() >= kMaxProcesses) throw ServiceError::tooMany();
  if (!usableFolder(action->directory) || !executableFile(action->executable)) throw ServiceError::badRequest();

  std::string id = uuid::make();
  std::shared_ptr<process::Child> child = launch(*action);
  ActionRun run;
  run.id = id;
  run.actionID = action->id;
  run.requestID = requestID;
  run.name = action->name;
  run.project = action->project;
  run.state = "running";
  run.startedAt = clock_->now();
  runs_.insert(runs_.begin(), run);
  auto process = std::make_unique<Process>();
  process->child = child;
  processes_.emplace(id, std::move(process));
  requestIDs_[requestID] = id;
  if (runs_.size() > kKeptRuns) {
    for (auto old = runs_.rbegin(); old != runs_.rend(); ++old) {
      if (processes_.count(old->id)) continue;
      std::string gone = old->id;
      std::erase_if(requestIDs_, [&](const auto& entry) { return entry.second == gone; });
      encoded_.erase(gone);
      runs_.erase(std::next(old).base());
      break;
    }
  }
  std::exception_ptr failed;
  try {
    co_await save();
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed) {
    // Undone: nothing of the start is kept, and its process goes with its whole group.
    child->signalGroup(SIGKILL);
    child->closeOutput();
    processes_.erase(id);
    std::erase_if(runs_, [&](const ActionRun& r) { return r.id == id; });
    requestIDs_.erase(requestID);
    std::rethrow_exception(failed);
  }
  // The reader runs on the actor's strand, so each chunk reaches the run without a hop between threads.
  asio::co_spawn(strand(), follow(weak_from_this(), child, id), asio::detached);
  co_return Copy{std::move(run), std::nullopt};
}

std::span<char> Actions::Process::room(size_t most) {
  // Allocated at the first read, without zeroing: a quiet run touches one page of it.
  if (!ring) ring = std::make_unique_for_overwrite<char[]>(kOutputLimit);
  return {ring.get() + next, std::min(most, kOutputLimit - next)};
}

void Actions::Process::wrote(size_t n) {
  total += n;
  filled = std::min(kOutputLimit, filled + n);
  next = (next + n) % kOutputLimit;
}

std::string Actions::Process::tail() const {
  if (filled < kOutputLimit) return filled ? std::string(ring.get(), filled) : std::string();
  std::string out;
  out.reserve(kOutputLimit);
  out.append(ring.get() + next, kOutputLimit - next);
  out.append(ring.get(), next);
  return out;
}

Actions::Drained Actions::drainHere(const std::string& runID, int fd) {
  auto process = processes_.find(runID);
  ActionRun* run = find(runID);
  if (process == processes_.end() || !run) return dropOutput(fd);
  Process& p = *process->second;
  size_t read = 0;
  Drained drained = Drained::more;
  while (read < kSliceBytes) {
    std::span<char> room = p.room(kReadBytes);
    ssize_t n = ::read(fd, room.data(), room.size());
    if (n > 0) {
      p.wrote(static_cast<size_t>(n));
      read += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    drained = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? Drained::empty : Drained::ended;
    break;
  }
  if (p.total > kOutputLimit) run->truncated = true;
  // One output save at a time: while one is written, the output of every run goes on arriving, and
  // each slice would otherwise start a save of its own. Nobody waits for it, so the pipe goes on
  // being read.
  if (read > 0 && !outputSaving_ && clock_->now().secondsSince(lastSave_) > kSavePause) {
    outputSaving_ = true;
    asio::co_spawn(strand(), saveOutput(weak_from_this()), asio::detached);
  }
  return drained;
}

Actions::Drained Actions::dropOutput(int fd) {
  std::string scratch(kReadBytes, '\0');
  for (size_t read = 0; read < kSliceBytes;) {
    ssize_t n = ::read(fd, scratch.data(), scratch.size());
    if (n > 0) {
      read += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? Drained::empty : Drained::ended;
  }
  return Drained::more;
}

asio::awaitable<void> Actions::saveOutput(std::weak_ptr<Actions> self) {
  // Not held across the save, for the reason the run's follower gives.
  Actions* actions = self.lock().get();
  if (!actions) co_return;
  try {
    co_await actions->save();
  } catch (...) {  // expected: the next write carries the state
    // A file that cannot be written is tried again after the same pause, not at the next chunk.
    actions->lastSave_ = actions->clock_->now();
  }
  actions->outputSaving_ = false;
}

asio::awaitable<std::optional<ActionRun>> Actions::finish(std::string runID, int code) {
  return onStrand(finishHere(std::move(runID), code));
}

asio::awaitable<std::optional<ActionRun>> Actions::finishHere(std::string runID, int code) {
  ActionRun* run = find(runID);
  if (!run) {
    processes_.erase(runID);
    co_return std::nullopt;
  }
  *run = withOutput(*run);
  run->state = run->state == "stopping" ? "stopped" : code == 0 ? "succeeded" : "failed";
  run->exitCode = code;
  run->endedAt = clock_->now();
  processes_.erase(runID);
  try {
    co_await save(true);
  } catch (...) {  // expected: the next write carries the state
  }
  // Looked up again: the save let other callers in.
  ActionRun* done = find(runID);
  if (!done) co_return std::nullopt;
  co_return *done;
}

asio::awaitable<std::vector<ActionRun>> Actions::list() { return onStrand(listHere()); }

asio::awaitable<std::vector<ActionRun>> Actions::listHere() {
  co_await load();
  std::vector<ActionRun> out;
  out.reserve(runs_.size());
  for (const auto& run : runs_) {
    // Copied without the output: the phone polls the listing, and the kept outputs add up to 12 MB.
    ActionRun copy;
    copy.id = run.id;
    copy.actionID = run.actionID;
    copy.requestID = run.requestID;
    copy.name = run.name;
    copy.project = run.project;
    copy.state = run.state;
    copy.startedAt = run.startedAt;
    copy.endedAt = run.endedAt;
    copy.exitCode = run.exitCode;
    copy.truncated = run.truncated;
    out.push_back(std::move(copy));
  }
  co_return out;
}

asio::awaitable<ActionRun> Actions::run(std::string id) {
  auto copy = co_await onStrand(runHere(std::move(id)));
  // A running run's output is decoded off the strand that its reader and the others share.
  ActionRun run = co_await decodedOn(executor_, std::move(copy));
  co_return run;
}

asio::awaitable<Actions::Copy> Actions::runHere(std::string id) {
  co_await load();
  ActionRun* run = find(id);
  if (!run) throw ServiceError::notFound();
  co_return copyOf(*run);
}

asio::awaitable<ActionRun> Actions::stop(std::string id) {
  auto copy = co_await onStrand(stopHere(std::move(id)));
  ActionRun run = co_await decodedOn(executor_, std::move(copy));
  co_return run;
}

asio::awaitable<Actions::Copy> Actions::stopHere(std::string id) {
  co_await load();
  ActionRun* run = find(id);
  if (!run) throw ServiceError::notFound();
  auto process = processes_.find(id);
  if (process == processes_.end()) co_return copyOf(*run);
  run->state = "stopping";
  std::shared_ptr<process::Child> child = process->second->child;
  child->signalGroup(SIGTERM);
  asio::co_spawn(executor_, escalate(weak_from_this(), child, id, executor_), asio::detached);
  // The run as the stop left it: the end may come while the file is written.
  Copy stopping = copyOf(*run);
  co_await save();
  co_return stopping;
}

}  // namespace tarnwick
