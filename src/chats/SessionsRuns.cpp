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
#include "base/Files.hpp"
#include "base/Process.hpp"
#include "base/Text.hpp"
#include "chats/PromptStream.hpp"
#include "chats/RunTable.hpp"
#include "chats/Sessions.hpp"
#include "chats/TranscriptIndex.hpp"
#include "core/ServiceError.hpp"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

constexpr size_t kTailLimit = 32'768;
constexpr size_t kReadBytes = 512 * 1024;
constexpr size_t kDiagnosticCharacters = 2000;

const std::string kWriterConflict =
    "This Codex session is open in another app or terminal on your Mac. Finish any work there, then close that "
    "Codex session before retrying. You can view it in Tarnwick → Sessions without opening a second agent.";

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

// The text without terminal control sequences: ESC "[", parameter bytes (0x30-0x3F), intermediate
// bytes (0x20-0x2F) and one final byte (0x40-0x7E). An unfinished sequence stays.
std::string withoutControlSequences(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '\x1B' && i + 1 < text.size() && text[i + 1] == '[') {
      size_t j = i + 2;
      while (j < text.size() && text[j] >= 0x30 && text[j] <= 0x3F) ++j;
      while (j < text.size() && text[j] >= 0x20 && text[j] <= 0x2F) ++j;
      if (j < text.size() && text[j] >= 0x40 && text[j] <= 0x7E) {
        i = j + 1;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

}  // namespace

// --- pure rules --------------------------------------------------------------------------------------

std::optional<std::string> Sessions::runFailure(int32_t code, std::string_view diagnostic, bool beganRun) {
  if (code == 0) return std::nullopt;
  if (!beganRun && writerConflict(diagnostic)) return kWriterConflict;
  return "The agent stopped with code " + std::to_string(code) + ". " +
         (diagnostic.empty()
              ? std::string("Check its login, usage limit or permissions on your Mac before trying again.")
              : std::string(diagnostic));
}

bool Sessions::writerConflict(std::string_view text) {
  std::string lower = text::lower(text);
  return lower.find("already has an active writer") != std::string::npos &&
         (lower.find("thread-store conflict") != std::string::npos || lower.find("thread/resume") != std::string::npos);
}

std::string Sessions::promptDiagnostic(std::string_view output) {
  std::string cleaned = withoutControlSequences(text::sanitizeUtf8(output));
  std::vector<std::string_view> lines;
  std::string_view rest = cleaned;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (!line.empty()) lines.push_back(line);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  for (size_t i = lines.size(); i-- > 0;) {
    auto value = json::tryParse(lines[i]);
    if (!value || !value->is_object()) continue;
    const json::Value& o = *value;
    auto member = [](const json::Value& holder, const char* key) -> const std::string* {
      auto it = holder.find(key);
      return it != holder.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
    };
    const std::string* type = member(o, "type");
    const std::string* found = nullptr;
    if (type && *type == "error") found = member(o, "message");
    if (!found && type && *type == "turn.failed") {
      auto error = o.find("error");
      if (error != o.end() && error->is_object()) found = member(*error, "message");
    }
    if (!found) {
      auto isError = o.find("is_error");
      if (isError != o.end() && isError->is_boolean() && isError->get<bool>()) found = member(o, "result");
    }
    if (found) return text::suffix(*found, kDiagnosticCharacters);
  }
  return text::suffix(text::trimWhitespaceAndNewlines(cleaned), kDiagnosticCharacters);
}

bool Sessions::queueCodex(const Path& home, const std::string& id, const std::string& message, const std::string& cwd,
                          double limit) {
  try {
    std::error_code ec;
    if (!fs::exists(home / ".codex" / "app-server-control" / "app-server-control.sock", ec)) return false;
    auto program = AgentKind::of(Agent::codex).program(home);
    if (!program) return false;
    auto environment = process::currentEnvironment();
    environment["HOME"] = home.string();
    environment["PATH"] = RunTable::agentPath(home);
    process::Options options;
    options.environment = std::move(environment);
    options.timeout = limit;
    options.input = std::string();
    auto result = process::run(program->string(),
                               {"queue", "--thread", id, "--message", message, "-C", cwd, "--resume"}, options);
    // A kill at the limit reports signal 9, never 0.
    return result.status == 0;
  } catch (...) {
    return false;
  }
}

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

Executor Sessions::blockingExecutor() const {
  return desktopBlocking_ ? *desktopBlocking_ : strand().get_inner_executor();
}

asio::awaitable<void> Sessions::launch(Launch request) { return onStrand(&Sessions::launchHere, std::move(request)); }

// The table starts and registers the run; its output reader reports back to the actor from here.
void Sessions::launchHere(const Launch& request) {
  RunTable::Launched started = runs_->launch(request);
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

  Finish finish;
  finish.key = r->key;
  finish.run = r->run;
  finish.diagnostic = promptDiagnostic(r->tail);
  finish.receiptURL = r->receiptURL;
  bool queued = false;
  if (r->agent == Agent::codex && !r->stream.beganRun()) {
    bool conflict = writerConflict(finish.diagnostic);
    if (!conflict || r->forkCodex || !r->resume || r->images) {
      finish.rejectedBeforeStart = conflict;
    } else {
      auto queue = [home = r->home, id = *r->resume, message = r->message, cwd = r->cwd, limit = r->queueLimit] {
        return queueCodex(home, id, message, cwd, limit);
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
  return onStrand(&Sessions::adoptHere, std::move(receipt), std::move(from), std::move(id));
}

void Sessions::adoptHere(const std::string& receipt, const std::string& from, const std::string& id) {
  runs_->adopt(receipt, from, id);
}

asio::awaitable<void> Sessions::preview(std::string key, std::string run, int64_t revision,
                                        std::vector<StreamedReply> replies) {
  return onStrand(&Sessions::updatePreviewHere, std::move(key), std::move(run), revision, std::move(replies));
}

void Sessions::updatePreviewHere(const std::string& key, const std::string& run, int64_t revision,
                                 std::vector<StreamedReply>& replies) {
  runs_->updatePreview(key, run, revision, std::move(replies));
}

asio::awaitable<void> Sessions::finished(Finish finish) { return onStrand(&Sessions::finishedHere, std::move(finish)); }

void Sessions::finishedHere(const Finish& finish) { runs_->finish(finish); }

void Sessions::markStoppedHere(const Path& transcript) {
  TARNWICK_ASSERT_ON_STRAND(*this);
  LogVersion version = LogVersion::of(transcript);
  index_->markStopped(transcript, version);
  try {
    Path receipt = stopReceipt(transcript);
    files::ensureFolder(receipt.parent_path());
    files::atomicWrite(receipt, version.receipt(), 0600);
  } catch (...) {
    // The stop still counts; only the turn's mark is lost.
  }
}

asio::awaitable<bool> Sessions::running(std::string key) { return onStrand(&Sessions::runningHere, std::move(key)); }

bool Sessions::runningHere(const std::string& key) { return runs_->running(key); }

asio::awaitable<std::optional<std::string>> Sessions::failure(std::string key) {
  return onStrand(&Sessions::failureHere, std::move(key));
}

std::optional<std::string> Sessions::failureHere(const std::string& key) { return runs_->failure(key); }

asio::awaitable<std::optional<std::string>> Sessions::adopted(std::string receipt) {
  return onStrand(&Sessions::adoptedHere, std::move(receipt));
}

std::optional<std::string> Sessions::adoptedHere(const std::string& receipt) { return runs_->adopted(receipt); }

// What a run leaves for the feed, which the feed and the delivery set from outside a run too.

asio::awaitable<void> Sessions::setPreview(Agent agent, std::string id, std::optional<Preview> preview) {
  return onStrand(&Sessions::setPreviewHere, agent, std::move(id), std::move(preview));
}

void Sessions::setPreviewHere(Agent agent, const std::string& id, std::optional<Preview>& preview) {
  runs_->setPreview(chatKey(agent, id), std::move(preview));
}

asio::awaitable<std::optional<Sessions::Preview>> Sessions::preview(Agent agent, std::string id) {
  return onStrand(&Sessions::previewHere, agent, std::move(id));
}

std::optional<Sessions::Preview> Sessions::previewHere(Agent agent, const std::string& id) {
  TARNWICK_ASSERT_ON_STRAND(*this);
  if (const Preview* p = runs_->previewOf(chatKey(agent, id))) return *p;
  return std::nullopt;
}

asio::awaitable<void> Sessions::setSendFailure(Agent agent, std::string id, std::optional<std::string> failure) {
  return onStrand(&Sessions::setSendFailureHere, agent, std::move(id), std::move(failure));
}

void Sessions::setSendFailureHere(Agent agent, const std::string& id, std::optional<std::string>& failure) {
  runs_->setFailure(chatKey(agent, id), std::move(failure));
}

void Sessions::useRunSettings(RunSettings settings) { runs_->useSettings(std::move(settings)); }

void Sessions::useStartPolls(StartPolls polls) { runs_->useStartPolls(polls); }

void Sessions::useChatPolls(ChatPolls polls) { runs_->useChatPolls(polls); }

// --- stopping ----------------------------------------------------------------------------------------

namespace {

// Terminates the program when it still runs after the grace; through its process descriptor, so a
// program that ended meanwhile is never mistaken for a new process with its old pid.
asio::awaitable<void> terminateLater(std::shared_ptr<process::Child> child, std::shared_ptr<Clock> clock,
                                     double grace) {
  co_await clock->sleep(grace);
  if (child->running()) child->signal(SIGTERM);
}

}  // namespace

asio::awaitable<void> Sessions::stop(Agent agent, std::string id) { return onStrand(stopBody(agent, std::move(id))); }

asio::awaitable<void> Sessions::stopBody(Agent agent, std::string id) {
  TARNWICK_ASSERT_ON_STRAND(*this);
  const AgentKind::ChatStore store = AgentKind::of(agent).chatStore();
  if (store == AgentKind::ChatStore::definitions) {
    custom_->stop(id);
    co_return;
  }
  const std::string key = chatKey(agent, id);
  // chatSummary finds every agent's chat, Cursor's too, which keeps no transcript file: its run is
  // marked with the chat's folder.
  const SessionSummary summary = chatSummaryHere(agent, id);
  Path transcript;
  if (store == AgentKind::ChatStore::cursorStore) {
    auto chat = CursorChats::find(home_, id);
    if (!chat) throw ServiceError::notFound();
    transcript = chat->dir;
  } else {
    auto file = fileHere(agent, id);
    if (!file) throw ServiceError::notFound();
    transcript = *file;
  }

  bool interrupted = co_await stopRun(key, transcript);
  if (interrupted) co_return;

  auto records = LiveTerminals::records(home_);
  if (records.empty()) throw ServiceError::notWaiting();
  auto record = co_await liveRecordBody(summary, records);
  if (!record) throw ServiceError::notWaiting();
  // The terminal may take seconds to answer: the strand serves others meanwhile.
  auto escape = [to = *record] { LiveTerminals::talk(json::Value{{"key", "escape"}}, to); };
  try {
    co_await offload(blockingExecutor(), escape);
  } catch (...) {
    throw ServiceError::notWaiting();
  }
}

asio::awaitable<bool> Sessions::stopRun(std::string key, Path transcript) {
  std::shared_ptr<process::Child> child = runs_->stopping(key, transcript);
  if (!child) co_return false;
  // An interrupt to each of the agent's children (its tools), then to the agent itself.
  auto interruptChildren = [pkill = runs_->settings().pkill, pid = child->pid()] {
    try {
      process::run(pkill.string(), {"-INT", "-P", std::to_string(pid)}, {.timeout = 10, .input = std::string()});
    } catch (...) {
      // Without pkill the agent's own interrupt and the termination still follow.
    }
  };
  co_await offload(blockingExecutor(), interruptChildren);
  child->signal(SIGINT);
  detach(strand().get_inner_executor(), terminateLater(child, clock_, runs_->settings().stopGrace));
  co_return true;
}

}  // namespace tarnwick
