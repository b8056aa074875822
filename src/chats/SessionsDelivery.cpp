// Delivering a message to an existing chat, and answering a terminal's numbered question.
//
// A delivery holds the send lock from its first check to its launch or live write; it is no strand
// operation itself. Each step on the chat service's state is one of the actor's own operations, and
// every step that may block for seconds (a terminal's socket, `claude agents --json`) runs on the
// blocking pool, so lists, feeds and health answer while a send waits.
#include <filesystem>
#include <system_error>

#include "agents/AgentKind.hpp"
#include "agents/antigravity/AntigravityAgent.hpp"
#include "base/Files.hpp"
#include "base/Text.hpp"
#include "base/Uuid.hpp"
#include "chats/BackgroundAgents.hpp"
#include "chats/ChatMedia.hpp"
#include "chats/Sessions.hpp"
#include "core/Credentials.hpp"
#include "core/ServiceError.hpp"

namespace tarnwick {

namespace {

constexpr std::string_view kTerminalUnreachable =
    "Tarnwick couldn't reach this session's terminal. Check it on your Mac before sending again. No second agent "
    "was started.";
constexpr std::string_view kNoTerminal = "The chat's Terminal window wasn't found.";

// The chat's folder as the summary gives it, a leading "~" standing for the home folder.
std::string expandedFolder(const std::string& path, const std::filesystem::path& home) {
  return files::expandTilde(path, home);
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

}  // namespace

// One delivery: the request as prompt takes it, and whether it already followed a moved chat to the
// chat it continues as.
struct Sessions::Delivery : PromptRequest {
  bool followedMove = false;
};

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
    auto sent = onStrandOf(custom_.get(), &CustomChats::send, d.id, d.text);
    co_await std::move(sent);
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
  if (!text::withinLimit(trimmed, kLongestMessage)) throw ServiceError::badRequest();
  if (d.imageIDs.size() > kMostImages) throw ServiceError::badRequest();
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
    std::vector<std::string> lines{trimmed.empty() ? std::string(kImagesOnly) : trimmed};
    lines.insert(lines.end(), paths.begin(), paths.end());
    json::Value request = {{"text", text::join(lines, "\n")}};
    auto type = [request, to = *record] { LiveTerminals::talk(request, to); };
    try {
      co_await offload(blockingExecutor(), type);
    } catch (const LiveSendError& e) {
      if (e.kind == LiveSendError::Kind::permissionPrompt) throw ServiceError::permissionPrompt();
      if (e.kind == LiveSendError::Kind::full) throw ServiceError::startFailed(std::string(LiveTerminals::kInputFull));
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
    std::vector<std::string> arguments =
        AntigravityAgent::runArguments(d.id, flags, d.model, trimmed.empty() ? std::string(kImagesOnly) : trimmed);
    std::string cwd = files::standardize(expandedFolder(summary->path, home_));
    co_await agyRun(key, std::move(arguments), std::move(cwd));
    auto note = [receipt, fingerprint] { writeReceipt(receipt, fingerprint); };
    co_await offload(blockingExecutor(), note);
    co_return std::nullopt;
  }

  if (kind.hasBackgroundAgents() && !forkID) {
    const std::string id = d.id;
    auto background = [id, home] { return backgroundAgents::runsInBackground(id, home); };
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

asio::awaitable<void> Sessions::choose(Agent agent, std::string id, int option, std::string label) {
  auto self = shared_from_this();
  // notFound without the chat, as the chat's row answers.
  SessionSummary summary = co_await chatSummary(agent, std::move(id));
  const Path home = home_;
  auto readRecords = [home] { return LiveTerminals::records(home); };
  std::vector<LiveRecord> records = co_await offload(blockingExecutor(), readRecords);
  if (records.empty()) throw ServiceError::notWaiting();
  auto recent = co_await recentForLive();
  auto record = co_await liveRecord(summary, records, std::move(recent));
  if (!record) throw ServiceError::notWaiting();
  auto answer = [option, label, in = *record] { LiveTerminals::choose(option, label, in); };
  try {
    co_await offload(blockingExecutor(), answer);
  } catch (const LiveSendError& e) {
    if (e.kind == LiveSendError::Kind::full) throw ServiceError::startFailed(std::string(LiveTerminals::kInputFull));
    throw ServiceError::notWaiting();
  } catch (const std::exception&) {
    throw ServiceError::notWaiting();
  }
}

}  // namespace tarnwick
