// Antigravity and Cursor chats on the sending side: one run of the agent's program per message,
// without a terminal, whose reply the agent writes to its own files. Only the start of standard error
// is kept, for the failure text; the rest is read and dropped so a talkative program never blocks.
#include <asio/buffer.hpp>
#include <asio/redirect_error.hpp>
#include <set>
#include <system_error>

#include "agents/AgentKind.hpp"
#include "agents/antigravity/AntigravityAgent.hpp"
#include "agents/cursor/CursorAgent.hpp"
#include "base/Files.hpp"
#include "base/Process.hpp"
#include "base/Text.hpp"
#include "base/Uuid.hpp"
#include "chats/RunTable.hpp"
#include "chats/Sessions.hpp"
#include "core/Credentials.hpp"
#include "core/ServiceError.hpp"

namespace tarnwick {

namespace {

constexpr size_t kDetailBytes = 400;
constexpr size_t kCursorMessageLimit = 32000;
const char* const kAgyNotStarted = "Antigravity didn't start. Check it's signed in on your Mac (run agy once).";
const char* const kCursorNotStarted = "Cursor didn't start. Check it's signed in on your Mac (agent login).";
const char* const kCursorWindowGone =
    "Tarnwick couldn't reach this chat's Cursor window. Check it on your Mac before sending again.";

std::set<std::string> brainEntries(const std::filesystem::path& brain) {
  std::set<std::string> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(brain, ec), end;
  for (; !ec && it != end; it.increment(ec)) out.insert(it->path().filename().string());
  return out;
}

// Reads a pipe to its end; keeps the first `keep` bytes.
asio::awaitable<std::string> drain(asio::posix::stream_descriptor& pipe, size_t keep) {
  std::string kept;
  char buffer[16384];
  while (true) {
    std::error_code ec;
    size_t n = co_await pipe.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    if (n > 0 && kept.size() < keep) kept.append(buffer, std::min(n, keep - kept.size()));
    if (ec) break;
  }
  co_return kept;
}

// The programs: agy's throws notFound when missing.
std::filesystem::path agyProgram(const std::filesystem::path& home) {
  auto program = AgentKind::of(Agent::gemini).program(home);
  if (!program) throw ServiceError::notFound();
  return *program;
}

std::optional<std::filesystem::path> cursorProgram(const std::filesystem::path& home) {
  return AgentKind::of(Agent::cursor).program(home);
}

}  // namespace

// --- the runs ----------------------------------------------------------------------------------------

// The table starts and registers the run; it is watched from here.
std::shared_ptr<SideRun> Sessions::startSideRun(Agent agent, const std::string& key, const Path& program,
                                                std::vector<std::string> arguments, const std::string& cwd) {
  std::shared_ptr<SideRun> run = runs_->startSideRun(agent, key, program, std::move(arguments), cwd);
  detach(strand().get_inner_executor(), watchSideRun(weak_from_this(), run));
  return run;
}

// On the service pool: the run's standard error read to its end while it runs, then its exit; the
// actor is reached only for the end, and not at all once it is gone.
asio::awaitable<void> Sessions::watchSideRun(std::weak_ptr<Sessions> self, std::shared_ptr<SideRun> run) {
  std::string detail = co_await drain(run->child->output(), kDetailBytes);
  run->child->closeOutput();
  int code = co_await run->child->exited();
  auto sessions = self.lock();
  if (!sessions) co_return;
  RunTable* table = sessions->runs_.get();
  asio::awaitable<void> ended = sessions->onStrandOf(table, &RunTable::sideRunEnded, run, code, std::move(detail));
  co_await std::move(ended);
}

// --- Antigravity --------------------------------------------------------------------------------------

asio::awaitable<void> Sessions::agyRun(std::string key, std::vector<std::string> arguments, std::string cwd) {
  return onStrand(&Sessions::agyRunHere, std::move(key), std::move(arguments), std::move(cwd));
}

void Sessions::agyRunHere(const std::string& key, std::vector<std::string> arguments, const std::string& cwd) {
  startSideRun(Agent::gemini, key, agyProgram(home_), std::move(arguments), cwd);
}

asio::awaitable<void> Sessions::agyFinished(std::string key, int32_t code, std::string detail) {
  return onStrandOf(runs_.get(), &RunTable::sideRunFinished, Agent::gemini, std::move(key), code, std::move(detail));
}

asio::awaitable<std::string> Sessions::agyStart(std::string cwd, std::string message, std::vector<std::string> flags) {
  return onStrand(agyStartBody(std::move(cwd), std::move(message), std::move(flags)));
}

asio::awaitable<std::string> Sessions::agyStartBody(std::string cwd, std::string message,
                                                    std::vector<std::string> flags, std::function<void()> launched) {
  const Path brain = home_ / ".gemini" / "antigravity-cli" / "brain";
  const std::set<std::string> before = brainEntries(brain);
  const std::string key = "gemini|new-" + text::upper(uuid::make());
  std::shared_ptr<SideRun> run =
      startSideRun(Agent::gemini, key, agyProgram(home_), AntigravityAgent::startArguments(cwd, flags, message), cwd);
  if (launched) launched();

  const Options::StartPolls polls = runs_->startPolls();
  for (int poll = 0; poll < polls.agyPolls; ++poll) {
    for (const auto& name : brainEntries(brain)) {
      if (before.contains(name) || !uuid::isValid(name)) continue;
      runs_->moveSideRun(*run, chatKey(Agent::gemini, name));
      co_return name;
    }
    if (auto failure = runs_->takeStartFailure(key)) throw ServiceError::startFailed(std::move(*failure));
    co_await clock_->sleep(polls.agyPause);
  }
  throw ServiceError::startFailed(kAgyNotStarted);
}

// --- Cursor ---------------------------------------------------------------------------------------------

asio::awaitable<void> Sessions::cursorRun(std::string id, std::string cwd, std::optional<std::string> model,
                                          std::string message, std::vector<std::string> flags) {
  return onStrand(&Sessions::cursorRunHere, std::move(id), std::move(cwd), std::move(model), std::move(message),
                  std::move(flags));
}

void Sessions::cursorRunHere(const std::string& id, const std::string& cwd, const std::optional<std::string>& model,
                             const std::string& message, const std::vector<std::string>& flags) {
  auto program = cursorProgram(home_);
  if (!program) throw ServiceError::notFound();
  startSideRun(Agent::cursor, chatKey(Agent::cursor, id), *program,
               CursorAgent::runArguments(id, cwd, model, message, flags), cwd);
}

asio::awaitable<void> Sessions::cursorFinished(std::string key, int32_t code, std::string detail) {
  return onStrandOf(runs_.get(), &RunTable::sideRunFinished, Agent::cursor, std::move(key), code, std::move(detail));
}

asio::awaitable<void> Sessions::cursorPrompt(std::string id, std::string text, std::optional<std::string> requestID,
                                             std::vector<std::string> flags) {
  return onStrand(cursorPromptBody(std::move(id), std::move(text), std::move(requestID), std::move(flags)));
}

asio::awaitable<void> Sessions::cursorPromptBody(std::string id, std::string text, std::optional<std::string> requestID,
                                                 std::vector<std::string> flags) {
  const std::string message = text::trimWhitespaceAndNewlines(text);
  if (message.empty() || !text::withinLimit(message, kCursorMessageLimit)) throw ServiceError::badRequest();
  auto chat = CursorChats::find(home_, id);
  if (!chat) throw ServiceError::badRequest();
  const std::string key = chatKey(Agent::cursor, id);

  // The receipt names the request; it is written only once the message went out, so a request that
  // failed may be sent again, and another message under the same request id is refused.
  std::optional<Path> receipt;
  const std::string fingerprint = Credentials::hash(key + "|" + message);
  if (requestID) {
    if (!uuid::isValid(*requestID)) throw ServiceError::badRequest();
    receipt = home_ / ".tarnwick" / "chat-receipts" / (*requestID + ".json");
    std::error_code ec;
    if (std::filesystem::exists(*receipt, ec)) {
      std::optional<std::string> held;
      try {
        held = files::read(*receipt);
      } catch (const std::system_error&) {
      }
      if (held && held->substr(0, held->find('\n')) == fingerprint) co_return;
      throw ServiceError::badRequest();
    }
  }
  auto delivered = [&] {
    if (!receipt) return;
    try {
      files::ensureFolder(receipt->parent_path());
      files::atomicWrite(*receipt, fingerprint);
    } catch (const std::exception&) {
      // The message went out all the same; a repeat then simply sends it again.
    }
  };

  auto records = LiveTerminals::records(home_);
  if (!records.empty()) {
    SessionSummary row = cursorSummaryHere(*chat, clock_->now());
    if (auto record = co_await liveRecordBody(row, records)) {
      // The terminal may take seconds to answer: the strand serves others meanwhile.
      auto type = [message, to = *record] { LiveTerminals::talk(json::Value{{"text", message}}, to); };
      try {
        co_await offload(blockingExecutor(), type);
      } catch (const LiveSendError& e) {
        if (e.kind == LiveSendError::Kind::permissionPrompt) throw ServiceError::permissionPrompt();
        if (e.kind == LiveSendError::Kind::full)
          throw ServiceError::startFailed(std::string(LiveTerminals::kInputFull));
        throw ServiceError::startFailed(kCursorWindowGone);
      } catch (const std::exception&) {
        throw ServiceError::startFailed(kCursorWindowGone);
      }
      LiveTerminals::noteDelivered(home_, clock_->now());
      delivered();
      co_return;
    }
  }

  if (runs_->running(key)) throw ServiceError::busy();
  if (auto changed = CursorChats::modified(chat->dir);
      changed && clock_->now().secondsSince(*changed) < CursorChats::kWritingSeconds)
    throw ServiceError::busy();
  cursorRunHere(id, chat->cwd, std::nullopt, message, flags);
  delivered();
}

asio::awaitable<std::string> Sessions::cursorStart(std::string cwd, std::optional<std::string> model,
                                                   std::string message, std::vector<std::string> flags) {
  return onStrand(cursorStartBody(std::move(cwd), std::move(model), std::move(message), std::move(flags)));
}

asio::awaitable<std::string> Sessions::cursorStartBody(std::string cwd, std::optional<std::string> model,
                                                       std::string message, std::vector<std::string> flags,
                                                       std::function<void()> launched) {
  if (message.empty()) throw ServiceError::badRequest();
  auto program = cursorProgram(home_);
  if (!program) throw ServiceError::badRequest();

  process::Child::Spec spec;
  spec.program = program->string();
  spec.args = {"create-chat"};
  spec.cwd = cwd;
  spec.pipe = process::Child::Pipe::output;
  auto child = process::Child::start(strand().get_inner_executor(), spec);
  std::string printed = co_await drain(child->output(), std::string::npos);
  child->closeOutput();
  int status = co_await child->exited();

  std::optional<std::string> id;
  std::string decoded = text::sanitizeUtf8(printed);
  size_t start = 0;
  while (!id && start <= decoded.size()) {
    size_t end = decoded.find_first_of("\r\n", start);
    if (end == std::string::npos) end = decoded.size();
    std::string line = text::trimWhitespaceAndNewlines(std::string_view(decoded).substr(start, end - start));
    if (uuid::isValid(line)) id = std::move(line);
    start = end + 1;
  }
  if (status != 0 || !id) throw ServiceError::startFailed(kCursorNotStarted);

  cursorRunHere(*id, cwd, model, message, flags);
  if (launched) launched();
  const std::string key = chatKey(Agent::cursor, *id);
  const Options::StartPolls polls = runs_->startPolls();
  for (int poll = 0; poll < polls.cursorPolls; ++poll) {
    if (auto chat = CursorChats::find(home_, *id); chat && !CursorChats::messages(*chat).empty()) co_return *id;
    if (!runs_->running(key)) {
      if (auto failed = runs_->failure(key)) throw ServiceError::startFailed(std::move(*failed));
    }
    co_await clock_->sleep(polls.cursorPause);
  }
  co_return *id;
}

}  // namespace tarnwick
