// The runs of saved actions: start, output, finish, stop, and the run file that keeps the newest 50
// across restarts.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <system_error>

#include "base/Caught.hpp"
#include "base/Files.hpp"
#include "base/Json.hpp"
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

bool unfinished(const ActionRun& run) { return run.state == "running" || run.state == "stopping"; }

void writeRuns(const fs::path& home, const std::string& bytes) {
  fs::path folder = Config::directory(home);
  files::ensureFolder(folder);
  fs::path file = folder / "action-runs.json";
  files::atomicWrite(file, bytes, 0600);
}

std::optional<std::vector<ActionRun>> readRuns(const fs::path& home) {
  std::optional<std::string> bytes = files::read(Config::directory(home) / "action-runs.json");
  if (!bytes) return std::nullopt;
  return json::decode<std::vector<ActionRun>>(*bytes);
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

std::string Actions::encodeRuns() {
  std::string bytes = "[";
  for (const auto& run : runs_) {
    if (bytes.size() > 1) bytes += ',';
    if (processes_.count(run.id)) {
      bytes += json::encode(withOutput(run));
      continue;
    }
    auto memo = encoded_.find(run.id);
    if (memo == encoded_.end()) memo = encoded_.emplace(run.id, json::encode(run)).first;
    bytes += memo->second;
  }
  bytes += ']';
  return bytes;
}

asio::awaitable<void> Actions::save() {
  std::string bytes = encodeRuns();
  // Written in the order encoded, on the blocking pool.
  auto write = [home = home_, bytes = std::move(bytes)] { writeRuns(home, bytes); };
  co_await offload(writes_, std::move(write));
  lastSave_ = clock_->now();
}

asio::awaitable<void> Actions::load() {
  if (loaded_) co_return;
  // Read, decoded and encoded again off the actor: the file may hold 50 runs of 256 KiB each.
  struct Loaded {
    std::vector<ActionRun> runs;
    std::map<std::string, std::string> encoded;
    bool interrupted = false;
  };
  auto read = [home = home_, now = clock_->now()] {
    Loaded loaded;
    auto found = readRuns(home);
    if (!found) return loaded;
    loaded.runs = std::move(*found);
    for (auto& run : loaded.runs) {
      if (unfinished(run)) {
        run.state = "interrupted";
        run.endedAt = now;
      }
      loaded.interrupted = loaded.interrupted || run.state == "interrupted";
      loaded.encoded.emplace(run.id, json::encode(run));
    }
    return loaded;
  };
  Loaded loaded = co_await offload(blocking_, std::move(read));
  // Another caller may have loaded meanwhile.
  if (loaded_) co_return;
  runs_ = std::move(loaded.runs);
  encoded_ = std::move(loaded.encoded);
  requestIDs_.clear();
  for (const auto& run : runs_) requestIDs_.emplace(run.requestID, run.id);
  loaded_ = true;
  if (loaded.interrupted) co_await save();
}

asio::awaitable<ActionRun> Actions::start(std::string actionID, std::string requestID) {
  return onStrand(startHere(std::move(actionID), std::move(requestID)));
}

asio::awaitable<ActionRun> Actions::startHere(std::string actionID, std::string requestID) {
  co_await load();
  if (!uuid::isValid(requestID)) throw ServiceError::badRequest();
  auto earlier = [&]() -> std::optional<ActionRun> {
    auto known = requestIDs_.find(requestID);
    if (known == requestIDs_.end()) return std::nullopt;
    ActionRun* run = find(known->second);
    if (!run) throw ServiceError::notFound();
    if (run->actionID != actionID) throw ServiceError::badRequest();
    return withOutput(*run);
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
    co_return withOutput(run);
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
  asio::co_spawn(executor_, follow(weak_from_this(), child, id), asio::detached);
  co_return run;
}

asio::awaitable<void> Actions::append(std::string runID, std::string data) {
  return onStrand(appendHere(std::move(runID), std::move(data)));
}

asio::awaitable<void> Actions::appendHere(std::string runID, std::string data) {
  auto process = processes_.find(runID);
  if (process == processes_.end() || !find(runID)) co_return;
  Process& p = *process->second;
  p.total += data.size();
  if (data.size() >= kOutputLimit) {
    p.kept.assign(data, data.size() - kOutputLimit, kOutputLimit);
  } else {
    p.kept += data;
    if (p.kept.size() > 2 * kOutputLimit) p.kept.erase(0, p.kept.size() - kOutputLimit);
  }
  if (p.total > kOutputLimit) find(runID)->truncated = true;
  // One output save at a time: while one is written, the chunks of every run go on arriving, and
  // each would otherwise start a save of its own.
  if (!outputSaving_ && clock_->now().secondsSince(lastSave_) > kSavePause) {
    outputSaving_ = true;
    try {
      co_await save();
    } catch (...) {  // expected: the next write carries the state
    }
    outputSaving_ = false;
  }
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
    co_await save();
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

asio::awaitable<ActionRun> Actions::run(std::string id) { return onStrand(runHere(std::move(id))); }

asio::awaitable<ActionRun> Actions::runHere(std::string id) {
  co_await load();
  ActionRun* run = find(id);
  if (!run) throw ServiceError::notFound();
  co_return withOutput(*run);
}

asio::awaitable<ActionRun> Actions::stop(std::string id) { return onStrand(stopHere(std::move(id))); }

asio::awaitable<ActionRun> Actions::stopHere(std::string id) {
  co_await load();
  ActionRun* run = find(id);
  if (!run) throw ServiceError::notFound();
  auto process = processes_.find(id);
  if (process == processes_.end()) co_return withOutput(*run);
  run->state = "stopping";
  std::shared_ptr<process::Child> child = process->second->child;
  child->signalGroup(SIGTERM);
  asio::co_spawn(executor_, escalate(weak_from_this(), child, id, executor_), asio::detached);
  // The run as the stop left it: the end may come while the file is written.
  ActionRun stopping = withOutput(*run);
  co_await save();
  co_return stopping;
}

}  // namespace tarnwick
