#include "chats/Sessions.hpp"

#include "accounts/Accounts.hpp"
#include "chats/ChatListing.hpp"
#include "chats/FeedCache.hpp"
#include "chats/LiveMatcher.hpp"
#include "chats/RunTable.hpp"
#include "chats/TranscriptIndex.hpp"

namespace tarnwick {

Sessions::Sessions(Executor executor, Path home, double listCacheSeconds, std::shared_ptr<Clock> clock,
                   std::shared_ptr<Accounts> accounts)
    : Actor(std::move(executor)),
      home_(std::move(home)),
      clock_(clock ? std::move(clock) : Clock::system()),
      accounts_(std::move(accounts)),
      custom_(std::make_shared<CustomChats>()) {
  if (!accounts_) {
    // Without the composition's store: the accounts file alone, no live terminals and no programs.
    Accounts::Options options;
    options.clock = clock_;
    accounts_ = std::make_shared<Accounts>(home_, std::move(options));
  }
  runs_ = std::make_unique<RunTable>(*this, home_, clock_, accounts_, [this](const Path& t) { markStoppedHere(t); });
  index_ = std::make_unique<TranscriptIndex>(*this, home_, clock_, listCacheSeconds);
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
  sources.transcript = [this](Agent agent, const std::string& id) { return fileHere(agent, id); };
  sources.list = [this](double within, Date now, size_t limit) { return listHere(within, now, limit, false); };
  live_ = std::make_unique<LiveMatcher>(*this, home_, clock_, std::move(sources));
}

Sessions::~Sessions() = default;

// --- transcript files ------------------------------------------------------------------------------

asio::awaitable<std::optional<Sessions::Path>> Sessions::file(Agent agent, std::string id) {
  return onStrand(&Sessions::fileHere, agent, std::move(id));
}

asio::awaitable<std::vector<transcriptFiles::LogFile>> Sessions::logFiles(double within, Date now) {
  return onStrand(&Sessions::logFilesHere, within, now);
}

std::optional<Sessions::Path> Sessions::fileHere(Agent agent, const std::string& id) { return index_->file(agent, id); }

std::vector<transcriptFiles::LogFile> Sessions::logFilesHere(double within, Date now) {
  return *index_->logFiles(within, now);
}

void Sessions::forgetListings() {
  TARNWICK_ASSERT_ON_STRAND(*this);
  listing_->forget();
  index_->forgetWalks();
  live_->forgetRecentChats();
}

}  // namespace tarnwick
