// Starting new chats and copying Codex chats: the checks and the receipt of a request, the road each
// agent takes to its first turn, and the short waits until the new chat's id is known. Also what the
// phone may offer for a new chat: recent folders, models and the agents installed here.
#include <algorithm>
#include <set>
#include <system_error>

#include "agents/AgentKind.hpp"
#include "base/Files.hpp"
#include "base/Text.hpp"
#include "base/Uuid.hpp"
#include "chats/ChatListing.hpp"
#include "chats/ChatMedia.hpp"
#include "chats/RunTable.hpp"
#include "chats/Sessions.hpp"
#include "chats/StartRules.hpp"
#include "chats/TranscriptIndex.hpp"
#include "core/Credentials.hpp"
#include "core/ServiceError.hpp"
#include "transcripts/RecordFields.hpp"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

// The folders offered: from the chats of the last 30 days (at most 40 of them), at most 12.
constexpr double kOfferedFoldersWithin = 2'592'000;
constexpr size_t kRecentChats = 40;
constexpr size_t kMostFolders = 12;
// Only the head of the Codex models cache is offered.
constexpr size_t kCachedModels = 8;

const char* const kAgentDidNotStart = "The agent didn't start. Check it's signed in and has usage left on your Mac.";
const char* const kNoCopy = "Codex didn't make the copy. Check it's signed in and has usage left on your Mac.";

bool isFolder(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// The message checks every new chat and every copy passes, in this order.
void checkMessage(const std::string& message, const std::vector<std::string>& imageIDs,
                  const std::optional<std::string>& model, bool folderExists) {
  if (message.empty() && imageIDs.empty()) throw ServiceError::badRequest();
  if (!text::withinLimit(message, ChatSending::kLongestMessage)) throw ServiceError::badRequest();
  if (imageIDs.size() > ChatSending::kMostImages) throw ServiceError::badRequest();
  if (!folderExists) throw ServiceError::badRequest();
  if (model && !startRules::isModelName(*model)) throw ServiceError::badRequest();
}

// A request's own id, or a fresh one; one that is no UUID is refused. Kept as written: it names the
// receipt file.
std::string requestOrFresh(const std::optional<std::string>& requestID) {
  if (!requestID) return text::upper(uuid::make());
  if (!uuid::isValid(*requestID)) throw ServiceError::badRequest();
  return *requestID;
}

// The Codex models after its Default: the head of ~/.codex/models_cache.json, review models left out.
// Anything unexpected offers none.
std::vector<Sessions::StartOptions::Model> cachedCodexModels(const fs::path& home) {
  std::vector<Sessions::StartOptions::Model> out;
  std::optional<std::string> bytes;
  try {
    bytes = files::read(home / ".codex" / "models_cache.json");
  } catch (const std::system_error&) {
    return out;
  }
  if (!bytes) return out;
  auto value = json::tryParse(*bytes);
  if (!value || !value->is_object()) return out;
  const json::Value* models = json::member(*value, "models");
  if (!json::isListOfObjects(models)) return out;
  const size_t looked = std::min(models->size(), kCachedModels);
  for (size_t i = 0; i < looked; ++i) {
    const json::Value& element = (*models)[i];
    const std::string* slug = fields::textOf(element, "slug");
    if (!slug || slug->find("review") != std::string::npos) continue;
    const std::string* name = fields::textOf(element, "display_name");
    const std::string* detail = fields::textOf(element, "description");
    out.push_back({*slug, name ? *name : *slug, detail ? *detail : std::string()});
  }
  return out;
}

using Model = Sessions::StartOptions::Model;

std::vector<Model> defaultOnly(const char* detail) { return {Model{std::nullopt, "Default", detail}}; }

}  // namespace

// --- starting a chat ----------------------------------------------------------------------------------

template <class Request, class Body>
asio::awaitable<std::string> Sessions::untilLaunched(std::shared_ptr<Request> request, Body body) {
  // From the first check to the launch no other send passes; the wait for the chat lets them by.
  auto locking = sendLock_.lock();
  AsyncLock::Guard held = co_await std::move(locking);
  auto guard = std::make_shared<AsyncLock::Guard>(std::move(held));
  std::function<void()> launched = [guard] { guard->release(); };
  auto run = onStrand((this->*body)(std::move(request), std::move(launched)));
  std::string id = co_await std::move(run);
  co_return id;
}

asio::awaitable<std::string> Sessions::start(StartRequest request) {
  auto shared = std::make_shared<StartRequest>(std::move(request));
  auto started = untilLaunched(std::move(shared), &Sessions::startBody);
  std::string id = co_await std::move(started);
  co_return id;
}

asio::awaitable<std::string> Sessions::startBody(std::shared_ptr<StartRequest> request,
                                                 std::function<void()> launched) {
  TARNWICK_ASSERT_ON_STRAND(*this);
  const StartRequest& r = *request;
  // The next listing walks again and shows the new chat.
  forgetListings();
  const std::string cwd = startRules::expandFolder(r.folder, home_);

  const AgentKind& kind = AgentKind::of(r.agent);
  const AgentKind::SendRoad road = kind.sendRoad();
  if (road == AgentKind::SendRoad::definition) {
    if (!r.custom || !isFolder(cwd)) throw ServiceError::badRequest();
    co_return custom_->start(*r.custom, cwd, r.text);
  }

  std::vector<std::string> flags = kind.modeArguments(r.mode, r.effort);
  flags.insert(flags.end(), r.extra.begin(), r.extra.end());
  const std::string message = text::trimWhitespaceAndNewlines(r.text);
  checkMessage(message, r.imageIDs, r.model, isFolder(cwd));
  const std::string requestID = requestOrFresh(r.requestID);
  const std::string agent(agentName(r.agent));
  const std::string fingerprint = Credentials::hash("new|" + agent + "|" + cwd + "|" + r.model.value_or("") + "|" +
                                                    message + "|" + text::join(r.imageIDs, ","));
  const Path receipt = home_ / ".tarnwick" / "chat-receipts" / (requestID + ".json");
  if (auto earlier = startRules::earlierChat(receipt, fingerprint)) co_return *earlier;

  if (road == AgentKind::SendRoad::cursorRun || road == AgentKind::SendRoad::antigravityRun) {
    std::string id;
    if (road == AgentKind::SendRoad::cursorRun) {
      auto started = cursorStartBody(cwd, r.model, message, flags, launched);
      id = co_await std::move(started);
    } else {
      if (r.model) flags.insert(flags.end(), {"--model", *r.model});
      auto started = agyStartBody(cwd, message, flags, launched);
      id = co_await std::move(started);
    }
    listing_->rememberBackground(r.agent, id);
    startRules::completeReceipt(receipt, fingerprint, id);
    co_return id;
  }

  // Claude takes the new chat's id from us; Codex names its thread once it runs.
  const bool namedHere = kind.takesChatID();
  const std::string chat = namedHere ? uuid::make() : std::string();
  const std::string key = namedHere ? chatKey(r.agent, chat) : agent + "|new-" + requestID;
  Launch run;
  run.agent = r.agent;
  run.key = key;
  if (namedHere) run.copy = chat;
  run.model = r.model;
  run.message = message;
  run.imageIDs = r.imageIDs;
  run.cwd = cwd;
  run.receipt = requestID;
  run.receiptURL = receipt;
  run.fingerprint = fingerprint;
  run.flags = std::move(flags);
  std::vector<ChatMedia::Resolved> images = co_await uploadedImages(run.imageIDs);
  launchHere(run, std::move(images));
  launched();

  const Options::ChatPolls polls = runs_->chatPolls();
  for (int poll = 0; poll < polls.startPolls; ++poll) {
    std::optional<std::string> made;
    if (namedHere) {
      if (index_->file(r.agent, chat)) made = chat;
    } else if (auto thread = runs_->adopted(requestID)) {
      made = *thread;
    }
    if (made) {
      listing_->rememberBackground(r.agent, *made);
      startRules::completeReceipt(receipt, fingerprint, *made);
      co_return *made;
    }
    if (auto failure = runs_->takeStartFailure(key)) throw ServiceError::startFailed(std::move(*failure));
    co_await clock_->sleep(polls.startPause);
  }
  if (!namedHere) throw ServiceError::startFailed(kAgentDidNotStart);
  // The chat will carry the id Claude was given; the receipt keeps waiting for its transcript.
  listing_->rememberBackground(r.agent, chat);
  co_return chat;
}

// --- copying a Codex chat -----------------------------------------------------------------------------

asio::awaitable<std::string> Sessions::forkCodex(ForkRequest request) {
  auto shared = std::make_shared<ForkRequest>(std::move(request));
  auto copied = untilLaunched(std::move(shared), &Sessions::forkBody);
  std::string copy = co_await std::move(copied);
  co_return copy;
}

asio::awaitable<std::string> Sessions::forkBody(std::shared_ptr<ForkRequest> request, std::function<void()> launched) {
  TARNWICK_ASSERT_ON_STRAND(*this);
  const ForkRequest& r = *request;
  const std::string& id = r.id;
  std::vector<std::string> flags = AgentKind::of(Agent::codex).modeArguments(r.mode, r.effort);
  const std::string message = text::trimWhitespaceAndNewlines(r.text);
  checkMessage(message, r.imageIDs, r.model, true);
  auto transcript = index_->file(Agent::codex, id);
  if (!transcript) throw ServiceError::badRequest();
  auto summary = index_->summary(Agent::codex, *transcript, nullptr);
  if (!summary) throw ServiceError::badRequest();
  const std::string requestID = requestOrFresh(r.requestID);
  const std::string fingerprint =
      Credentials::hash("fork|codex|" + id + "|" + message + "|" + text::join(r.imageIDs, ","));
  const Path receipt = home_ / ".tarnwick" / "chat-receipts" / (requestID + ".json");
  if (auto earlier = startRules::earlierChat(receipt, fingerprint)) co_return *earlier;

  const std::string key = "codex|new-" + requestID;
  Launch run;
  run.agent = Agent::codex;
  run.key = key;
  run.resume = id;
  run.model = r.model;
  run.message = message;
  run.imageIDs = r.imageIDs;
  run.cwd = startRules::expandFolder(summary->path, home_);
  run.receipt = requestID;
  run.receiptURL = receipt;
  run.fingerprint = fingerprint;
  run.flags = std::move(flags);
  run.forkCodex = true;
  std::vector<ChatMedia::Resolved> images = co_await uploadedImages(run.imageIDs);
  launchHere(run, std::move(images));
  launched();
  forgetListings();

  const Options::ChatPolls polls = runs_->chatPolls();
  for (int poll = 0; poll < polls.forkPolls; ++poll) {
    if (auto thread = runs_->adopted(requestID)) {
      const std::string copy = *thread;
      listing_->rememberBackground(Agent::codex, copy);
      startRules::completeReceipt(receipt, fingerprint, copy);
      co_return copy;
    }
    if (auto failure = runs_->takeStartFailure(key)) throw ServiceError::startFailed(std::move(*failure));
    co_await clock_->sleep(polls.forkPause);
  }
  // The run goes on: when it names its thread later, the thread is still adopted.
  throw ServiceError::startFailed(kNoCopy);
}

// --- what a new chat may use --------------------------------------------------------------------------

asio::awaitable<Sessions::StartOptions> Sessions::startOptions() {
  StartOptions options;
  const Date now = clock_->now();
  auto listing = list(kOfferedFoldersWithin, now, kRecentChats, false);
  std::vector<SessionSummary> recent = co_await std::move(listing);
  std::set<std::string> seen;
  for (const auto& chat : recent) {
    if (!seen.insert(chat.path).second || chat.path.starts_with("~/.claude")) continue;
    options.folders.push_back({chat.path, chat.project});
    if (options.folders.size() == kMostFolders) break;
  }
  if (options.folders.empty()) options.folders.push_back({"~", "Home"});

  options.models["claude"] = {Model{std::nullopt, "Default", "What Claude Code uses on your Mac"},
                              Model{"opus", "Opus", "Most capable, for complex work"},
                              Model{"sonnet", "Sonnet", "Fast and capable for everyday coding"},
                              Model{"haiku", "Haiku", "Fastest, for quick tasks"}};
  std::vector<Model> codex = defaultOnly("What Codex uses on your Mac");
  for (auto& model : cachedCodexModels(home_)) codex.push_back(std::move(model));
  options.models["codex"] = std::move(codex);
  options.agents = {"claude", "codex"};
  if (AgentKind::of(Agent::cursor).program(home_)) {
    options.models["cursor"] = defaultOnly("What Cursor uses on your Mac");
    options.agents.push_back("cursor");
  }
  if (AgentKind::of(Agent::gemini).program(home_)) {
    options.models["gemini"] = defaultOnly("What Antigravity uses on your Mac");
    options.agents.push_back("gemini");
  }
  auto definitions = onStrandOf(custom_.get(), &CustomChats::definitions);
  options.custom = co_await std::move(definitions);
  co_return options;
}

asio::awaitable<std::vector<Sessions::StartOptions::Folder>> Sessions::projectFolders() {
  auto offered = startOptions();
  StartOptions options = co_await std::move(offered);
  std::vector<StartOptions::Folder> out;
  for (auto& folder : options.folders)
    out.push_back({startRules::expandFolder(folder.path, home_), std::move(folder.name)});
  co_return out;
}

}  // namespace tarnwick
