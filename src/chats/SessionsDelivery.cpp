// Delivering a message to an existing chat, answering a terminal's numbered question, and the check
// for Claude chats that run as background agents.
//
// A delivery holds the send lock from its first check to its launch or live write; it is no strand
// operation itself. Each step on the chat service's state is one of the actor's own operations, and
// every step that may block for seconds (a terminal's socket, `claude agents --json`) runs on the
// blocking pool, so lists, feeds and health answer while a send waits.
#include <signal.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <system_error>

#include "agents/AgentKind.hpp"
#include "agents/antigravity/AntigravityAgent.hpp"
#include "base/Files.hpp"
#include "base/Process.hpp"
#include "base/Text.hpp"
#include "base/Uuid.hpp"
#include "chats/ChatMedia.hpp"
#include "chats/Sessions.hpp"
#include "core/Credentials.hpp"
#include "core/ServiceError.hpp"
#include "transcripts/RecordFields.hpp"

namespace tarnwick {

namespace {

constexpr std::string_view kTerminalUnreachable =
    "Tarnwick couldn't reach this session's terminal. Check it on your Mac before sending again. No second agent "
    "was started.";
constexpr std::string_view kNoTerminal = "The chat's Terminal window wasn't found.";

// The chat's folder as the summary gives it, a leading "~" standing for the home folder.
std::string expandedFolder(const std::string& path, const std::filesystem::path& home) {
  if (path == "~") return home.string();
  if (path.starts_with("~/")) return home.string() + path.substr(1);
  return path;
}

// The receipt of a delivered message; a failure to write it is ignored (a repeat then simply
// delivers again).
void writeReceipt(const std::filesystem::path& receipt, const std::string& fingerprint) {
  try {
    files::ensureFolder(receipt.parent_path());
    files::atomicWrite(receipt, fingerprint);
  } catch (const std::exception&) {
  }
}

// Reads a pipe to its end, keeping everything: a list of background agents is small, and reading
// while the program runs is what lets it finish however much it prints.
asio::awaitable<void> readAll(asio::posix::stream_descriptor& pipe, std::shared_ptr<std::string> out,
                              std::shared_ptr<bool> done) {
  char buffer[16384];
  while (true) {
    std::error_code ec;
    size_t n = co_await pipe.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    out->append(buffer, n);
    if (ec) break;
  }
  *done = true;
}

// Waits, checking every 50 milliseconds, until `ready` or `limit` seconds pass; whether it got ready.
template <class Ready>
asio::awaitable<bool> within(Ready ready, double limit) {
  auto ex = co_await asio::this_coro::executor;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int64_t>(limit * 1000));
  asio::steady_timer timer(ex);
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= until) co_return false;
    timer.expires_after(std::chrono::milliseconds(50));
    std::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return true;
}

// The background check's program: true when it ended within `limit` seconds. One that is still
// running is terminated (killed when it ignores that). Output that something it left behind still
// holds open is read for a moment more; what came by then is its answer.
asio::awaitable<bool> watchCheck(std::shared_ptr<process::Child> child, std::shared_ptr<bool> read, double limit) {
  auto ended = [child] { return !child->running(); };
  bool inTime = co_await within(ended, limit);
  if (!inTime) {
    child->signal(SIGTERM);
    child->closeOutput();
    bool gone = co_await within(ended, 1);
    if (!gone) child->signal(SIGKILL);
    co_return false;
  }
  auto finished = [read] { return *read; };
  co_await within(finished, 0.5);
  child->closeOutput();
  co_return true;
}

}  // namespace

asio::awaitable<void> Sessions::customSendBody(std::string id, std::string text) {
  TARNWICK_ASSERT_ON_STRAND(*this);
  custom_->send(id, text);
  co_return;
}

asio::awaitable<std::optional<std::string>> Sessions::prompt(PromptRequest request) {
  // Kept alive for as long as the guard refers to the lock.
  auto self = shared_from_this();
  auto guard = co_await sendLock_.lock();
  Delivery d;
  static_cast<PromptRequest&>(d) = std::move(request);
  auto result = co_await deliverLocked(std::move(d));
  co_return result;
}

asio::awaitable<std::optional<std::string>> Sessions::deliverLocked(Delivery d) {
  const AgentKind::SendRoad road = AgentKind::of(d.agent).sendRoad();
  // A developer-defined agent takes the text alone.
  if (road == AgentKind::SendRoad::definition) {
    co_await onStrand(customSendBody(d.id, d.text));
    co_return std::nullopt;
  }

  // A moved chat continues under the head of its family, so the redelivery never follows again.
  // liveOnly stays as the caller gave it: auto-continue asks for the live terminal only, and must
  // never start a headless agent beside one that still runs the conversation.
  if (!d.fork && !d.followedMove) {
    auto moved = co_await movedTo(d.agent, d.id);
    if (moved && *moved != d.id) {
      Delivery again = d;
      again.id = *moved;
      again.fork = false;
      again.followedMove = true;
      auto result = co_await deliverLocked(std::move(again));
      co_return result;
    }
  }

  std::vector<std::string> flags = AgentKind::of(d.agent).modeArguments(d.mode, d.effort);
  flags.insert(flags.end(), d.extra.begin(), d.extra.end());
  if (road == AgentKind::SendRoad::cursorRun) {
    if (d.model) {
      flags.push_back("--model");
      flags.push_back(*d.model);
    }
    co_await cursorPrompt(d.id, d.text, d.requestID, std::move(flags));
    co_return std::nullopt;
  }
  auto result = co_await deliverToTranscriptChat(std::move(d), road, std::move(flags));
  co_return result;
}

asio::awaitable<std::optional<std::string>> Sessions::deliverToTranscriptChat(Delivery d, AgentKind::SendRoad road,
                                                                              std::vector<std::string> flags) {
  const AgentKind& kind = AgentKind::of(d.agent);
  const std::string trimmed = text::trimWhitespaceAndNewlines(d.text);
  if (trimmed.empty() && d.imageIDs.empty()) throw ServiceError::badRequest();
  if (text::graphemeCount(trimmed) > Sessions::kLongestMessage) throw ServiceError::badRequest();
  if (d.imageIDs.size() > Sessions::kMostImages) throw ServiceError::badRequest();
  auto file = co_await this->file(d.agent, d.id);
  if (!file) throw ServiceError::badRequest();
  auto summary = co_await this->summary(d.agent, *file);
  if (!summary) throw ServiceError::badRequest();

  // Only a chat of an agent that forks by copy (Claude Code) is copied here: fork on for another agent
  // just skipped the move above.
  std::optional<std::string> forkID;
  if (d.fork && kind.forksByCopy()) forkID = uuid::make();
  const std::string key = forkID ? "claude|" + *forkID : chatKey(d.agent, d.id);

  const std::string requestID = d.requestID ? *d.requestID : text::upper(uuid::make());
  if (!uuid::isValid(requestID)) throw ServiceError::badRequest();

  const std::string fingerprint = Credentials::hash(key + "|" + trimmed + "|" + text::join(d.imageIDs, ","));
  const Path receipt = home_ / ".tarnwick" / "chat-receipts" / (requestID + ".json");
  if (auto held = files::read(receipt); held && text::isValidUtf8(*held)) {
    if (*held == fingerprint) co_return std::nullopt;
    throw ServiceError::badRequest();
  }

  // The chat's live terminal, when one runs it: the message is typed there and nothing else starts.
  const Path home = home_;
  auto readRecords = [home] { return LiveTerminals::records(home); };
  std::vector<LiveRecord> records = co_await offload(blockingExecutor(), readRecords);
  std::optional<LiveRecord> record;
  if (!forkID && !records.empty()) {
    auto recent = co_await recentForLive();
    record = co_await liveRecord(*summary, records, std::move(recent));
  }
  if (record) {
    // Each image is checked (its bytes read and validated) on the blocking pool; its path is typed.
    auto resolve = [home, images = d.imageIDs] {
      std::vector<std::string> paths;
      for (const auto& image : images) {
        auto stored = ChatMedia::uploaded(home, image);
        if (!stored.url) throw ServiceError::badRequest();
        paths.push_back(stored.url->string());
      }
      return paths;
    };
    std::vector<std::string> paths = co_await offload(blockingExecutor(), resolve);
    std::vector<std::string> lines{trimmed.empty() ? std::string(Sessions::kImagesOnly) : trimmed};
    lines.insert(lines.end(), paths.begin(), paths.end());
    json::Value request = {{"text", text::join(lines, "\n")}};
    auto type = [request, to = *record] { LiveTerminals::talk(request, to); };
    try {
      co_await offload(blockingExecutor(), type);
    } catch (const LiveSendError& e) {
      if (e.kind == LiveSendError::Kind::permissionPrompt) throw ServiceError::permissionPrompt();
      throw ServiceError::startFailed(std::string(kTerminalUnreachable));
    } catch (const std::exception&) {
      throw ServiceError::startFailed(std::string(kTerminalUnreachable));
    }
    co_await setSendFailure(d.agent, d.id, std::nullopt);
    auto note = [home, now = clock_->now(), receipt, fingerprint] {
      LiveTerminals::noteDelivered(home, now);
      writeReceipt(receipt, fingerprint);
    };
    co_await offload(blockingExecutor(), note);
    co_return std::nullopt;
  }

  if (d.liveOnly) throw ServiceError::startFailed(std::string(kNoTerminal));

  const Date now = clock_->now();
  if (road == AgentKind::SendRoad::antigravityRun) {
    auto running = co_await this->running(key);
    if (running) throw ServiceError::busy();
    auto working = co_await this->working(d.agent, *file, now);
    if (working) throw ServiceError::busy();
    std::vector<std::string> arguments = AntigravityAgent::runArguments(
        d.id, flags, d.model, trimmed.empty() ? std::string(Sessions::kImagesOnly) : trimmed);
    std::string cwd = files::standardize(expandedFolder(summary->path, home_));
    co_await agyRun(key, std::move(arguments), std::move(cwd));
    auto note = [receipt, fingerprint] { writeReceipt(receipt, fingerprint); };
    co_await offload(blockingExecutor(), note);
    co_return std::nullopt;
  }

  if (kind.hasBackgroundAgents() && !forkID) {
    const std::string id = d.id;
    auto background = [id, home] { return runsInBackground(id, home); };
    bool inBackground = co_await offload(blockingExecutor(), background);
    if (inBackground) throw ServiceError::backgroundSession();
  }
  if (!forkID) {
    auto working = co_await this->working(d.agent, *file, now);
    if (working) throw ServiceError::busy();
  }
  auto running = co_await this->running(key);
  if (running) throw ServiceError::busy();

  int64_t start = 0;
  if (!forkID) {
    std::error_code ec;
    auto size = std::filesystem::file_size(*file, ec);
    if (!ec) start = static_cast<int64_t>(size);
  }
  Launch launch;
  launch.agent = d.agent;
  launch.key = key;
  launch.resume = d.id;
  launch.copy = forkID;
  launch.model = d.model;
  launch.message = trimmed;
  launch.imageIDs = d.imageIDs;
  launch.cwd = expandedFolder(summary->path, home_);
  launch.receipt = requestID;
  launch.receiptURL = receipt;
  launch.fingerprint = fingerprint;
  launch.start = start;
  launch.flags = std::move(flags);
  launch.forkCodex = false;
  co_await this->launch(std::move(launch));
  co_return forkID;
}

// --- answering a numbered question -------------------------------------------------------------------

asio::awaitable<std::optional<SessionSummary>> Sessions::chooseSummaryBody(Agent agent, std::string id) {
  TARNWICK_ASSERT_ON_STRAND(*this);
  if (AgentKind::of(agent).chatStore() == AgentKind::ChatStore::cursorStore) {
    auto chat = CursorChats::find(home_, id);
    if (!chat) co_return std::nullopt;
    co_return cursorSummaryHere(*chat, clock_->now());
  }
  auto file = fileHere(agent, id);
  if (!file) co_return std::nullopt;
  co_return summaryHere(agent, *file);
}

asio::awaitable<void> Sessions::choose(Agent agent, std::string id, int option, std::string label) {
  auto self = shared_from_this();
  auto summary = co_await onStrand(chooseSummaryBody(agent, std::move(id)));
  if (!summary) throw ServiceError::notFound();
  const Path home = home_;
  auto readRecords = [home] { return LiveTerminals::records(home); };
  std::vector<LiveRecord> records = co_await offload(blockingExecutor(), readRecords);
  if (records.empty()) throw ServiceError::notWaiting();
  auto recent = co_await recentForLive();
  auto record = co_await liveRecord(*summary, records, std::move(recent));
  if (!record) throw ServiceError::notWaiting();
  auto answer = [option, label, in = *record] { LiveTerminals::choose(option, label, in); };
  try {
    co_await offload(blockingExecutor(), answer);
  } catch (const std::exception&) {
    throw ServiceError::notWaiting();
  }
}

// --- background Claude chats ---------------------------------------------------------------------------

bool Sessions::runsInBackground(const std::string& id, const Path& home, double limit) {
  auto program = AgentKind::of(Agent::claude).program(home);
  if (!program) return false;
  auto environment = process::currentEnvironment();
  environment["HOME"] = home.string();
  process::Child::Spec spec;
  spec.program = program->string();
  spec.args = {"agents", "--json"};
  spec.environment = std::move(environment);
  spec.pipe = process::Child::Pipe::output;

  // A private loop on this blocking thread: the output is read while the program runs, so one that
  // prints more than a pipe holds still ends, and the wait is bounded.
  asio::io_context io;
  std::shared_ptr<process::Child> child;
  try {
    child = process::Child::start(io.get_executor(), spec);
  } catch (const std::exception&) {
    return false;
  }
  auto printed = std::make_shared<std::string>();
  auto read = std::make_shared<bool>(false);
  bool ended = false;
  asio::co_spawn(io, readAll(child->output(), printed, read), asio::detached);
  asio::co_spawn(io, watchCheck(child, read, limit), [&ended](std::exception_ptr e, bool done) { ended = !e && done; });
  io.run();
  if (!ended) return false;

  auto list = json::tryParse(*printed);
  if (!list || !list->is_array() || !fields::isListOfObjects(&*list)) return false;
  for (const json::Value* entry : fields::objectsOf(&*list))
    if (fields::textIs(*entry, "sessionId", id) && fields::textIs(*entry, "kind", "background")) return true;
  return false;
}

}  // namespace tarnwick
