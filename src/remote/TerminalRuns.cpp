// Commands agents run as the developer: their record, the decision, the wait, the end, and the
// prompts their terminals stop at.
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cmath>

#include "base/Errors.hpp"
#include "base/Text.hpp"
#include "core/ServiceError.hpp"
#include "remote/Terminals.hpp"
#include "remote/TerminalsSession.hpp"

namespace tarnwick::remote {

namespace {

bool final(RunStatus::State s) {
  return s == RunStatus::State::finished || s == RunStatus::State::declined || s == RunStatus::State::expired;
}

// What the developer is told when an approved command could not start.
std::string startFailure(const std::exception& e) {
  if (const auto* s = dynamic_cast<const ServiceError*>(&e)) {
    if (s->kind() == ServiceError::Kind::tooMany)
      return "The command could not start: " + std::to_string(Terminals::kMostRunning) +
             " terminals are running already.";
    return "The command could not start: its folder does not exist or its shell could not be started.";
  }
  return std::string("The command could not start: ") + e.what();
}

double monotonicNow() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

void Terminals::settleLocked(RunEntry& entry) {
  if (!entry.settledAt) entry.settledAt = monotonicNow();
}

// Settled runs are kept a day, the newest 500 of them; runs still waiting or running always stay.
void Terminals::pruneLocked() {
  const double now = monotonicNow();
  std::vector<std::pair<double, std::string>> kept;
  for (auto it = runs_.begin(); it != runs_.end();) {
    if (it->second.settledAt && now - *it->second.settledAt > kRunKeptSeconds) {
      it = runs_.erase(it);
      continue;
    }
    if (it->second.settledAt) kept.emplace_back(*it->second.settledAt, it->first);
    ++it;
  }
  if (kept.size() <= kMostKeptRuns) return;
  std::sort(kept.begin(), kept.end());
  for (size_t i = 0; i + kMostKeptRuns < kept.size(); ++i) runs_.erase(kept[i].second);
}

RunStatus Terminals::request(RunInfo info) {
  std::lock_guard lock(mu_);
  pruneLocked();
  RunEntry entry;
  entry.status.run = std::move(info);
  const std::string id = entry.status.run.id;
  runs_[id] = entry;
  return entry.status;
}

void Terminals::attach(const std::string& run, const std::string& item) {
  std::lock_guard lock(mu_);
  auto it = runs_.find(run);
  if (it != runs_.end()) it->second.status.itemID = item;
}

RunStatus Terminals::run(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = runs_.find(id);
  if (it == runs_.end()) throw ServiceError::notFound();
  return it->second.status;
}

size_t Terminals::keptRuns() const {
  std::lock_guard lock(mu_);
  return runs_.size();
}

RunStatus Terminals::decide(const std::string& id, bool approve, std::optional<std::string> item) {
  RunInfo info;
  {
    std::lock_guard lock(mu_);
    auto it = runs_.find(id);
    if (it == runs_.end()) throw ServiceError::notFound();
    auto& entry = it->second;
    // Taken once; and only an answer to the run's own item decides it (an item that merely names the
    // run cannot start it).
    if (entry.status.state != RunStatus::State::waiting || entry.starting) return entry.status;
    if (item && entry.status.itemID != item) return entry.status;
    if (!approve) {
      entry.status.state = RunStatus::State::declined;
      settleLocked(entry);
      return entry.status;
    }
    entry.starting = true;
    info = entry.status.run;
  }
  TerminalInfo terminal;
  try {
    terminal = open(60, 30, info.cwd, info.command, info.command, id);
  } catch (const std::exception& e) {
    // The answer has been given and will not come again: the run ends here, with the reason.
    std::lock_guard lock(mu_);
    if (auto it = runs_.find(id); it != runs_.end()) {
      auto& entry = it->second;
      entry.starting = false;
      entry.status.state = RunStatus::State::finished;
      entry.status.exitCode = kCouldNotStart;
      entry.status.output = startFailure(e);
      settleLocked(entry);
    }
    throw;
  }
  std::lock_guard lock(mu_);
  auto it = runs_.find(id);
  if (it == runs_.end()) throw ServiceError::notFound();
  auto& entry = it->second;
  entry.starting = false;
  if (entry.status.state == RunStatus::State::waiting) {
    entry.status.state = RunStatus::State::running;
    entry.status.terminalID = terminal.id;
  }
  return entry.status;
}

void Terminals::expire(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = runs_.find(id);
  if (it == runs_.end() || it->second.status.state != RunStatus::State::waiting || it->second.starting) return;
  it->second.status.state = RunStatus::State::expired;
  settleLocked(it->second);
}

asio::awaitable<RunStatus> Terminals::wait(std::string id, double timeout) {
  (void)run(id);  // an unknown run fails at once
  return waitHere(shared_from_this(), std::move(id), timeout);
}

asio::awaitable<RunStatus> Terminals::waitHere(std::shared_ptr<Terminals> self, std::string id, double timeout) {
  const double seconds = (timeout > 0 ? std::min(timeout, kLongestRunWait) : 0) * self->timing_.second.count();
  const auto deadline =
      std::chrono::steady_clock::now() +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    RunStatus now = self->run(id);
    if (final(now.state) || std::chrono::steady_clock::now() >= deadline) co_return now;
    pause.expires_at(std::min(deadline, std::chrono::steady_clock::now() + self->timing_.runPoll));
    std::error_code ec;
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) throw Cancelled();
  }
}

void Terminals::finishRun(const std::string& runID, const std::shared_ptr<Session>& session, int32_t code) {
  std::string tail;
  {
    std::lock_guard lock(mu_);
    const uint64_t end = session->ring.end();
    const uint64_t from = std::max<uint64_t>(session->ring.start(), end > kRunTail ? end - kRunTail : 0);
    tail = session->ring.read(from).bytes;
  }
  // Outside the lock: the cut and the reduction of 64 KiB take a while.
  std::string output = text::suffix(plain(text::sanitizeUtf8(tail)), kRunOutput);
  std::lock_guard lock(mu_);
  auto it = runs_.find(runID);
  if (it == runs_.end()) return;
  auto& entry = it->second;
  entry.status.state = RunStatus::State::finished;
  entry.status.exitCode = code;
  entry.status.output = std::move(output);
  settleLocked(entry);
}

void Terminals::checkWaiting(const std::shared_ptr<Session>& session) {
  if (!session->runID) return;
  RunStatus status;
  Prompt found;
  NeedsInput needsInput;
  {
    std::lock_guard lock(mu_);
    auto registered = sessions_.find(session->id);
    if (registered == sessions_.end() || registered->second != session || !session->running) return;
    if (std::chrono::steady_clock::now() - session->lastOutput < timing_.quiet) return;
    auto run = runs_.find(*session->runID);
    if (run == runs_.end()) return;
    const uint64_t end = session->ring.end();
    const uint64_t from = std::max<uint64_t>(session->ring.start(), end > kPromptTail ? end - kPromptTail : 0);
    auto prompt = waitingPrompt(text::sanitizeUtf8(session->ring.read(from).bytes));
    if (!prompt || prompt->prompt == session->asked) return;
    session->asked = prompt->prompt;
    status = run->second.status;
    found = std::move(*prompt);
    needsInput = needsInput_;
  }
  if (needsInput) needsInput(std::move(status), session->id, std::move(found.prompt), found.secret);
}

}  // namespace tarnwick::remote
