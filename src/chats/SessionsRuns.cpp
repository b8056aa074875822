// Headless runs of Claude Code and Codex: starting the program on a chat, reading its output into
// reply previews while it works, recording how the turn ended, and stopping it.
#include <signal.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <mutex>

#include "accounts/Accounts.hpp"
#include "agents/AgentKind.hpp"
#include "base/Caught.hpp"
#include "base/Files.hpp"
#include "base/Process.hpp"
#include "base/Text.hpp"
#include "chats/ChatMedia.hpp"
#include "chats/CodexQueue.hpp"
#include "chats/PromptStream.hpp"
#include "chats/RunFailures.hpp"
#include "chats/RunTable.hpp"
#include "chats/Sessions.hpp"
#include "chats/TranscriptIndex.hpp"
#include "core/ServiceError.hpp"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

constexpr size_t kTailLimit = 32'768;
constexpr size_t kReadBytes = 512 * 1024;

void removeQuietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

// The Codex thread id in `bytes`: the 36 characters of [0-9a-f-] between "thread_id":" and a closing
// quote, searched as bytes (valid UTF-8 or not).
std::optional<std::string> threadIn(std::string_view bytes) {
  static constexpr std::string_view kOpen = "\"thread_id\":\"";
  size_t from = 0;
  for (;;) {
    size_t at = bytes.find(kOpen, from);
    if (at == std::string_view::npos) return std::nullopt;
    size_t start = at + kOpen.size();
    if (start + 37 > bytes.size()) return std::nullopt;
    bool fits = bytes[start + 36] == '"';
    for (size_t i = 0; fits && i < 36; ++i) {
      char c = bytes[start + i];
      fits = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-';
    }
    if (fits) return std::string(bytes.substr(start, 36));
    from = at + 1;
  }
}

}  // namespace

// --- starting a run ----------------------------------------------------------------------------------

// What one run's output reader owns: the program, the stream, the output's tail and the key it posts
// under (which adopting a Codex thread changes once).
struct Sessions::Reader {
  std::shared_ptr<process::Child> child;
  Agent agent = Agent::claude;
  std::string key;
  std::string run;
  std::string receipt;
  Path receiptURL;
  std::optional<Path> inputFile;
  bool searchThread = false;
  std::optional<std::string> resume;
  bool forkCodex = false;
  bool images = false;
  std::string message;
  std::string cwd;
  Path home;
  Executor blocking;
  double queueLimit = 20;
  std::shared_ptr<Clock> clock;
  PromptStream stream{PromptStream::kRunLimit};
  std::string tail;
  std::string carry;  // the end of the output so far, where a thread id may have begun

  // At most one preview post waits for the strand; a newer snapshot replaces the one it will take.
  struct Posting {
    std::mutex lock;
    bool queued = false;
    std::string key;
    int64_t revision = 0;
    std::unique_ptr<std::vector<StreamedReply>> replies;
  };
  std::shared_ptr<Posting> posting = std::make_shared<Posting>();
};

asio::awaitable<std::vector<ChatMedia::Resolved>> Sessions::uploadedImages(std::vector<std::string> ids) {
  // The uploads are read and checked on the blocking pool, never on the strand.
  auto resolve = [home = home_, ids = std::move(ids)] {
    std::vector<ChatMedia::Resolved> images;
    for (const auto& id : ids) images.push_back(ChatMedia::uploaded(home, id));
    return images;
  };
  std::vector<ChatMedia::Resolved> images = co_await offload(blockingExecutor(), resolve);
  co_return images;
}

asio::awaitable<void> Sessions::launch(Launch request) {
  std::vector<ChatMedia::Resolved> images = co_await uploadedImages(request.imageIDs);
  auto launched = onStrand(&Sessions::launchHere, std::move(request), std::move(images));
  co_await std::move(launched);
}

// The table starts and registers the run; its output reader reports back to the actor from here.
void Sessions::launchHere(const Launch& request, std::vector<ChatMedia::Resolved> images) {
  RunTable::Launched started = runs_->launch(request, std::move(images));
  auto reader = std::make_shared<Reader>();
  reader->child = started.child;
  reader->agent = request.agent;
  reader->key = request.key;
  reader->run = started.run;
  reader->receipt = request.receipt;
  reader->receiptURL = request.receiptURL;
  reader->inputFile = started.inputFile;
  reader->searchThread = !AgentKind::of(request.agent).takesChatID() && (!request.resume || request.forkCodex);
  reader->resume = request.resume;
  reader->forkCodex = request.forkCodex;
  reader->images = !request.imageIDs.empty();
  reader->message = started.message;
  reader->cwd = request.cwd;
  reader->home = home_;
  reader->blocking = blockingExecutor();
  reader->queueLimit = runs_->settings().queueLimit;
  reader->clock = clock_;
  // On the service pool, never the strand: the reader waits on the pipe most of its life.
  detach(strand().get_inner_executor(), readRun(weak_from_this(), reader));
}

// --- the output reader -------------------------------------------------------------------------------

asio::awaitable<void> Sessions::readRun(std::weak_ptr<Sessions> self, std::shared_ptr<Reader> r) {
  // Large reads: each read that changes the replies costs one copy of them for the preview.
  std::vector<char> buffer(kReadBytes);
  auto& output = r->child->output();
  std::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  const auto space = asio::buffer(buffer);
  for (;;) {
    size_t n = co_await output.async_read_some(space, token);
    if (n > 0) {
      std::string_view chunk(buffer.data(), n);
      if (r->searchThread) {
        // The id may be split between reads: search what is left of the last read with this one.
        r->carry.append(chunk);
        auto thread = threadIn(r->carry);
        if (r->carry.size() > 64) r->carry.erase(0, r->carry.size() - 64);
        if (thread) {
          if (auto sessions = self.lock()) {
            std::string receipt = r->receipt, from = r->key, id = *thread;
            auto moved = sessions->adopt(std::move(receipt), std::move(from), std::move(id));
            co_await std::move(moved);
          }
          r->key = "codex|" + *thread;
          r->searchThread = false;
          r->carry.clear();
        }
      }
      r->tail.append(chunk);
      if (r->tail.size() > kTailLimit) r->tail.erase(0, r->tail.size() - kTailLimit);
      r->stream.feed(chunk);
      if (auto replies = r->stream.changed()) {
        auto posting = r->posting;
        std::lock_guard held(posting->lock);
        posting->key = r->key;
        posting->revision = r->stream.revision();
        posting->replies = std::move(replies);
        if (!posting->queued) {
          if (auto sessions = self.lock()) {
            posting->queued = true;
            asio::post(sessions->strand(), [weak = self, posting, run = r->run] {
              std::unique_lock taken(posting->lock);
              posting->queued = false;
              std::string key = posting->key;
              int64_t revision = posting->revision;
              auto latest = std::move(posting->replies);
              taken.unlock();
              auto s = weak.lock();
              if (s && latest) s->runs_->updatePreview(key, run, revision, std::move(*latest));
            });
          }
        }
      }
    }
    if (ec) break;
  }
  r->child->closeOutput();
  int status = co_await r->child->exited();
  if (r->inputFile) removeQuietly(*r->inputFile);

  RunFinish finish;
  finish.key = r->key;
  finish.run = r->run;
  finish.diagnostic = runFailures::promptDiagnostic(r->tail);
  finish.receiptURL = r->receiptURL;
  bool queued = false;
  if (r->agent == Agent::codex && !r->stream.beganRun()) {
    bool conflict = runFailures::writerConflict(finish.diagnostic);
    if (!conflict || r->forkCodex || !r->resume || r->images) {
      finish.rejectedBeforeStart = conflict;
    } else {
      auto queue = [home = r->home, id = *r->resume, message = r->message, cwd = r->cwd, limit = r->queueLimit] {
        return codexQueue::add(home, id, message, cwd, limit);
      };
      queued = co_await offload(r->blocking, queue);
      finish.rejectedBeforeStart = conflict && !queued;
    }
  }
  finish.limit = Accounts::limitMessage(r->tail);
  finish.reset = Accounts::reportedReset(r->tail, r->clock->now());
  finish.code = queued ? 0 : status;
  if (auto sessions = self.lock()) {
    auto ended = sessions->finished(std::move(finish));
    co_await std::move(ended);
  }
}

// --- the actor's side of a run -----------------------------------------------------------------------

asio::awaitable<void> Sessions::adopt(std::string receipt, std::string from, std::string id) {
  return onStrandOf(runs_.get(), &RunTable::adopt, std::move(receipt), std::move(from), std::move(id));
}

asio::awaitable<void> Sessions::preview(std::string key, std::string run, int64_t revision,
                                        std::vector<StreamedReply> replies) {
  return onStrandOf(runs_.get(), &RunTable::updatePreview, std::move(key), std::move(run), revision,
                    std::move(replies));
}

asio::awaitable<void> Sessions::finished(RunFinish finish) {
  return onStrandOf(runs_.get(), &RunTable::finish, std::move(finish));
}

asio::awaitable<bool> Sessions::running(std::string key) {
  return onStrandOf(runs_.get(), &RunTable::running, std::move(key));
}

asio::awaitable<std::optional<std::string>> Sessions::failure(std::string key) {
  return onStrandOf(runs_.get(), &RunTable::failure, std::move(key));
}

asio::awaitable<std::optional<std::string>> Sessions::adopted(std::string receipt) {
  return onStrandOf(runs_.get(), &RunTable::adopted, std::move(receipt));
}

// --- stopping ----------------------------------------------------------------------------------------

asio::awaitable<void> Sessions::stop(Agent agent, std::string id) { return onStrand(stopBody(agent, std::move(id))); }

asio::awaitable<void> Sessions::stopBody(Agent agent, std::string id) {
  TARNWICK_ASSERT_ON_STRAND(*this);
  const AgentKind::ChatStore store = AgentKind::of(agent).chatStore();
  if (store == AgentKind::ChatStore::definitions) {
    // The stop's looks at the agent's group read /proc while it waits: on the blocking pool, not the
    // strand every list and feed needs.
    auto stopped = asio::co_spawn(blockingExecutor(), custom_->stop(std::move(id)), asio::use_awaitable);
    co_await std::move(stopped);
    co_return;
  }
  const std::string key = chatKey(agent, id);
  // Cursor keeps no transcript file: its run is marked with the chat's folder.
  std::optional<Path> transcript;
  if (store == AgentKind::ChatStore::cursorStore) {
    if (auto chat = CursorChats::find(home_, id)) transcript = chat->dir;
  } else {
    transcript = index_->file(agent, id);
  }
  // A chat that has only just started may run before its transcript is written (or seen): its run is
  // stopped all the same.
  if (!transcript && !runs_->running(key)) throw ServiceError::notFound();
  std::optional<SessionSummary> summary;
  if (transcript) summary = chatSummaryHere(agent, id);

  bool interrupted = co_await stopRun(agent, id, transcript);
  if (interrupted) co_return;
  // The run ended meanwhile, and the chat has no transcript.
  if (!summary) throw ServiceError::notFound();

  auto records = LiveTerminals::records(home_);
  if (records.empty()) throw ServiceError::notWaiting();
  auto record = co_await liveRecordBody(*summary, records);
  if (!record) throw ServiceError::notWaiting();
  // The terminal may take seconds to answer: the strand serves others meanwhile.
  auto escape = [to = *record] { LiveTerminals::talk(json::Value{{"key", "escape"}}, to); };
  try {
    co_await offload(blockingExecutor(), escape);
  } catch (const LiveSendError& e) {
    if (e.kind == LiveSendError::Kind::full) throw ServiceError::startFailed(std::string(LiveTerminals::kInputFull));
    throw ServiceError::notWaiting();
  } catch (...) {
    throw ServiceError::notWaiting();
  }
}

asio::awaitable<bool> Sessions::stopRun(Agent agent, std::string id, std::optional<Path> transcript) {
  const std::string key = chatKey(agent, id);
  std::shared_ptr<process::Child> child = runs_->stopping(key, transcript);
  if (!child) co_return false;
  const SessionsOptions::RunSettings settings = runs_->settings();
  // An interrupt to each of the agent's children (its tools), then to the agent itself.
  auto interruptChildren = [pkill = settings.pkill, pid = child->pid()] {
    try {
      process::run(pkill.string(), {"-INT", "-P", std::to_string(pid)}, {.timeout = 10, .input = std::string()});
    } catch (const std::exception&) {
      // Without pkill the agent's own interrupt and what follows still come.
    }
  };
  co_await offload(blockingExecutor(), interruptChildren);
  child->signal(SIGINT);
  // What ignores it (a wrapper that passes on only the first signal, a program that lets an early
  // interrupt go by) is terminated after the grace and killed a moment later, all of the run's group
  // at once; the stop answers once nothing of the run is left.
  process::Child::Escalation escalation{settings.stopGrace, settings.stopKill, settings.stopSettle};
  // Its looks at the run's group read /proc every 20 ms after the kill: on the blocking pool, not the
  // strand every list and feed needs.
  auto stopping = asio::co_spawn(blockingExecutor(), child->stop(0, escalation), asio::use_awaitable);
  bool ended = co_await std::move(stopping);
  if (!ended) logLine("stop: processes of the run " + key + " are still there after SIGKILL");
  if (!transcript && AgentKind::of(agent).chatStore() != AgentKind::ChatStore::cursorStore) {
    // The transcript the run wrote meanwhile ends on the stopped turn: a fresh walk finds it.
    index_->forgetWalks();
    if (auto written = index_->file(agent, id)) index_->markStopped(*written);
  }
  co_return true;
}

}  // namespace tarnwick
