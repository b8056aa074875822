#include "chats/Sessions.hpp"

#include "accounts/Accounts.hpp"
#include "base/Files.hpp"
#include "chats/FeedCache.hpp"
#include "chats/LiveMatcher.hpp"
#include "platform/FileTree.hpp"
#include "transcripts/TranscriptFiles.hpp"
#include "transcripts/TranscriptWalk.hpp"

namespace tarnwick {

namespace {

// Thirty days: how far back a chat lookup walks.
constexpr double kLookupWindow = 2'592'000;
// How long a walk answers again for the same window.
constexpr double kWalkCacheSeconds = 3;

bool keepsTranscripts(Agent agent) { return agent == Agent::claude || agent == Agent::codex || agent == Agent::gemini; }

}  // namespace

Sessions::Sessions(Executor executor, Path home, double listCacheSeconds, std::shared_ptr<Clock> clock,
                   std::shared_ptr<Accounts> accounts)
    : Actor(std::move(executor)),
      home_(std::move(home)),
      clock_(clock ? std::move(clock) : Clock::system()),
      accounts_(std::move(accounts)),
      listCacheSeconds_(listCacheSeconds),
      custom_(std::make_shared<CustomChats>()) {
  if (!accounts_) {
    // Without the composition's store: the accounts file alone, no live terminals and no programs.
    Accounts::Options options;
    options.clock = clock_;
    accounts_ = std::make_shared<Accounts>(home_, std::move(options));
  }
  feeds_ = std::make_unique<FeedCache>(*this);
  LiveMatcher::Sources sources;
  sources.transcript = [this](Agent agent, const std::string& id) { return fileHere(agent, id); };
  sources.list = [this](double within, Date now, size_t limit) { return listHere(within, now, limit, false); };
  live_ = std::make_unique<LiveMatcher>(*this, home_, clock_, std::move(sources));
}

Sessions::~Sessions() = default;

// --- transcript files ------------------------------------------------------------------------------

asio::awaitable<std::optional<Sessions::Path>> Sessions::file(Agent agent, std::string id) {
  return onStrand(fileBody(agent, std::move(id)));
}

asio::awaitable<std::optional<Sessions::Path>> Sessions::fileBody(Agent agent, std::string id) {
  co_return fileHere(agent, id);
}

asio::awaitable<std::vector<transcriptFiles::LogFile>> Sessions::logFiles(double within, Date now) {
  return onStrand(logFilesBody(within, now));
}

asio::awaitable<std::vector<transcriptFiles::LogFile>> Sessions::logFilesBody(double within, Date now) {
  co_return *logFilesHere(within, now);
}

std::optional<Sessions::Path> Sessions::fileHere(Agent agent, const std::string& id) {
  TARNWICK_ASSERT_ON_STRAND(*this);
  if (!transcriptFiles::isChatID(id) || !keepsTranscripts(agent)) return std::nullopt;
  std::string key = chatKey(agent, id);
  if (auto it = located_.find(key); it != located_.end()) {
    if (platform::attributesOf(it->second)) return it->second;
  }
  std::optional<Path> found;
  const auto files = logFilesHere(kLookupWindow, clock_->now());
  for (const auto& f : *files) {
    if (f.agent == agent && transcriptFiles::sessionID(agent, f.file) == id) {
      found = f.file;
      break;
    }
  }
  if (found)
    located_[key] = *found;
  else
    located_.erase(key);
  return found;
}

std::shared_ptr<const std::vector<transcriptFiles::LogFile>> Sessions::logFilesHere(double within, Date now) {
  TARNWICK_ASSERT_ON_STRAND(*this);
  Date clockNow = clock_->now();
  // A caller asking about another moment than now gets a fresh walk and leaves the cache alone.
  if (listCacheSeconds_ <= 0 || std::abs(now.secondsSince(clockNow)) >= 1)
    return std::make_shared<const std::vector<transcriptFiles::LogFile>>(walkLogFiles(within, now));
  if (auto it = walked_.find(within); it != walked_.end()) {
    if (clock_->now().secondsSince(it->second.first) < kWalkCacheSeconds) return it->second.second;
  }
  auto found = std::make_shared<const std::vector<transcriptFiles::LogFile>>(walkLogFiles(within, now));
  walked_[within] = {clock_->now(), found};
  return found;
}

std::shared_ptr<const std::vector<transcriptFiles::LogFile>> Sessions::listFilesHere(double within, Date now,
                                                                                     PathMap<LogVersion>& versions) {
  TARNWICK_ASSERT_ON_STRAND(*this);
  // As logFilesHere, with the versions the walk's enumeration fetched.
  const bool cached = listCacheSeconds_ > 0 && std::abs(now.secondsSince(clock_->now())) < 1;
  if (cached) {
    if (auto it = walked_.find(within); it != walked_.end()) {
      if (clock_->now().secondsSince(it->second.first) < kWalkCacheSeconds) {
        for (const auto& f : *it->second.second) versions.insert_or_assign(f.file, LogVersion::of(f.file));
        return it->second.second;
      }
    }
  }
  auto found = std::make_shared<const std::vector<transcriptFiles::LogFile>>(walkLogFiles(within, now, &versions));
  if (cached) walked_[within] = {clock_->now(), found};
  return found;
}

std::vector<transcriptFiles::LogFile> Sessions::walkLogFiles(double within, Date now) const {
  return walkLogFiles(within, now, nullptr);
}

std::vector<transcriptFiles::LogFile> Sessions::walkLogFiles(double within, Date now,
                                                             PathMap<LogVersion>* versions) const {
  std::vector<transcriptFiles::LogFile> found;
  walkTranscripts(home_, within, now, [&](Agent agent, const Path& file, const platform::FileAttributes& a) {
    found.push_back(transcriptFiles::LogFile{agent, file});
    if (versions) versions->insert_or_assign(file, LogVersion{a.size, a.modifiedAt});
  });
  return found;
}

}  // namespace tarnwick
