#include "chats/Sessions.hpp"

#include "accounts/Accounts.hpp"
#include "base/Files.hpp"
#include "chats/ChatListing.hpp"
#include "chats/CustomChats.hpp"
#include "chats/FeedCache.hpp"
#include "chats/LiveMatcher.hpp"
#include "chats/MovedChats.hpp"
#include "chats/RunTable.hpp"
#include "chats/TranscriptIndex.hpp"
#include "platform/Workspace.hpp"

namespace tarnwick {

Sessions::Sessions(Executor executor, Path home, double listCacheSeconds, std::shared_ptr<Clock> clock,
                   std::shared_ptr<Accounts> accounts, Options options)
    : Actor(std::move(executor)),
      home_(std::move(home)),
      clock_(clock ? std::move(clock) : Clock::system()),
      custom_(options.custom ? std::move(options.custom) : std::make_shared<CustomChats>()),
      blocking_(std::move(options.blocking)),
      workspace_(options.workspace ? std::move(options.workspace) : std::make_shared<platform::Workspace>()) {
  if (!accounts) {
    // Without the composition's store: the accounts file alone, no live terminals and no programs.
    Accounts::Options own;
    own.clock = clock_;
    accounts = std::make_shared<Accounts>(home_, std::move(own));
  }
  // A turn the developer stopped is marked in the index's working state once its run ends.
  runs_ = std::make_unique<RunTable>(*this, home_, clock_, std::move(accounts),
                                     [this](const Path& transcript) { index_->markStopped(transcript); });
  runs_->useSettings(std::move(options.runSettings));
  runs_->useStartPolls(options.startPolls);
  runs_->useChatPolls(options.chatPolls);
  index_ = std::make_unique<TranscriptIndex>(*this, home_, clock_, listCacheSeconds, tokenUsage_);
  // What a list takes from the rest of the service: the run table, Cursor's rows, the live
  // terminals and the developer-defined agents.
  ChatListing::Others others;
  others.running = [this](const std::string& key) { return runs_->running(key); };
  others.cursorRow = [this](const CursorChats::Chat& chat, Date now) { return cursorSummaryHere(chat, now); };
  others.live = [this](const SessionSummary& chat, const std::vector<LiveRecord>& running) {
    return live_->record(chat, running).has_value();
  };
  others.custom = [this](double within, Date now) { return custom_->summaries(within, now); };
  listing_ = std::make_unique<ChatListing>(*this, home_, clock_, *index_, std::move(others));
  feeds_ = std::make_unique<FeedCache>(*this);
  LiveMatcher::Sources sources;
  sources.transcript = [this](Agent agent, const std::string& id) { return index_->file(agent, id); };
  sources.list = [this](double within, Date now, size_t limit) {
    return listing_->list(within, now, limit, false, nullptr);
  };
  live_ = std::make_unique<LiveMatcher>(*this, home_, clock_, std::move(sources));
}

Sessions::~Sessions() = default;

void Sessions::removeLeftoverTemporaries(std::chrono::system_clock::time_point before) const {
  ChatListing::removeLeftoverTemporaries(home_, before);
  MovedChats::removeLeftoverTemporaries(home_, before);
  const Path state = home_ / ".tarnwick";
  // Folders of many files, each written whole: their names as the writers give them.
  auto named = [](std::string_view start, std::string_view end) {
    return [start, end](std::string_view name) { return name.starts_with(start) && name.ends_with(end); };
  };
  files::removeLeftoverTemporaries(state / "chat-receipts", named("", ".json"), before);
  files::removeLeftoverTemporaries(state / "chat-stops", named("", ".json"), before);
  files::removeLeftoverTemporaries(state / "chat-media", named("input-", ".jsonl"), before);
  files::removeLeftoverTemporaries(state / "open", named("", ".command"), before);
}

void Sessions::useChatPolls(Options::ChatPolls polls) { runs_->useChatPolls(polls); }

void Sessions::useStartPolls(Options::StartPolls polls) { runs_->useStartPolls(polls); }

Executor Sessions::blockingExecutor() const { return blocking_ ? *blocking_ : strand().get_inner_executor(); }

void Sessions::forgetListings() {
  TARNWICK_ASSERT_ON_STRAND(*this);
  listing_->forget();
  index_->forgetWalks();
  live_->forgetRecentChats();
}

// --- transcript files, their rows and working state ------------------------------------------------

asio::awaitable<std::optional<Sessions::Path>> Sessions::file(Agent agent, std::string id) {
  return onStrandOf(index_.get(), &TranscriptIndex::file, agent, std::move(id));
}

void Sessions::files(std::vector<std::pair<Agent, std::string>> chats, FilesFound found) {
  // One visit to the index for all of them.
  auto visit = [index = index_.get(), chats = std::move(chats), found = std::move(found)] {
    std::vector<std::optional<Path>> files;
    files.reserve(chats.size());
    for (const auto& [agent, id] : chats) {
      std::optional<Path> file;
      try {
        file = index->file(agent, id);
      } catch (const std::exception&) {  // expected: a chat that cannot be looked up is not found, as alone
      }
      files.push_back(std::move(file));
    }
    found(std::move(files));
  };
  asio::dispatch(strand(), std::move(visit));
}

asio::awaitable<std::vector<transcriptFiles::LogFile>> Sessions::logFiles(double within, Date now) {
  // A copy of the walk the index shares.
  auto copied = +[](TranscriptIndex* index, double w, Date n) { return *index->logFiles(w, n); };
  return onStrand(copied, index_.get(), within, now);
}

asio::awaitable<std::optional<SessionSummary>> Sessions::summary(Agent agent, Path file) {
  return onStrandOf(index_.get(), &TranscriptIndex::summary, agent, std::move(file), nullptr);
}

asio::awaitable<bool> Sessions::working(Agent agent, Path url, Date now) {
  return onStrandOf(index_.get(), &TranscriptIndex::working, agent, std::move(url), now);
}

asio::awaitable<turnMarks::TurnState> Sessions::turnProgress(Agent agent, Path url, Date now) {
  return onStrandOf(index_.get(), &TranscriptIndex::turnProgress, agent, std::move(url), now);
}

}  // namespace tarnwick
