// The chat list and what it leaves out: the listing room builds the rows and keeps the hidden,
// background and moved chats; the transcript index answers the Codex filter. The list's reads run
// here, in parallel off the strand.
#include <algorithm>
#include <thread>

#include "base/InParallel.hpp"
#include "chats/ChatListing.hpp"
#include "chats/Sessions.hpp"
#include "chats/TranscriptIndex.hpp"

namespace tarnwick {

namespace {

// How many transcripts are read at once: the reads are short and mostly from the page cache.
constexpr size_t kReadWorkers = 8;

}  // namespace

asio::awaitable<std::vector<SessionSummary>> Sessions::list(double within, Date now, size_t limit, bool everything) {
  return onStrand(listBody(within, now, limit, everything));
}

asio::awaitable<std::vector<SessionSummary>> Sessions::listBody(double within, Date now, size_t limit,
                                                                bool everything) {
  // This list's own pass: every row asks about moves, and the file is looked at once for the whole
  // list. Callers served while the reads below are awaited never see it.
  ListPass pass;
  pass.movesOnce = true;
  if (!listing_->cached(within, now, limit, everything)) {
    // The transcripts' reads run in parallel off the strand; their results fill the caches the
    // list is then built from, as if each summary had read its file itself.
    auto plans =
        std::make_shared<const std::vector<TranscriptIndex::ReadPlan>>(listing_->plans(within, now, everything, pass));
    if (!plans->empty()) {
      auto buffers = std::make_shared<TranscriptIndex::ReadBuffers>();
      auto read = [plans, home = home_, buffers](size_t i) {
        return TranscriptIndex::readTranscript((*plans)[i], home, buffers.get());
      };
      const size_t workers = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, kReadWorkers);
      auto results = co_await inParallel<TranscriptIndex::ReadResult>(blockingExecutor(), plans->size(), workers, read);
      listing_->applyReads(*plans, results, pass);
    }
  }
  std::vector<SessionSummary> rows = listing_->list(within, now, limit, everything, &pass);
  co_return rows;
}

asio::awaitable<bool> Sessions::isHidden(Agent agent, std::string id) {
  return onStrandOf(listing_.get(), &ChatListing::isHidden, agent, std::move(id));
}

asio::awaitable<void> Sessions::setHidden(Agent agent, std::string id, bool hidden) {
  return onStrand(&Sessions::setHiddenHere, agent, std::move(id), hidden);
}

asio::awaitable<bool> Sessions::startedInBackground(Agent agent, std::string id) {
  return onStrandOf(listing_.get(), &ChatListing::startedInBackground, agent, std::move(id));
}

asio::awaitable<void> Sessions::rememberBackground(Agent agent, std::string id) {
  return onStrandOf(listing_.get(), &ChatListing::rememberBackground, agent, std::move(id));
}

asio::awaitable<bool> Sessions::hasCodexPrompt(Path file) {
  return onStrandOf(index_.get(), &TranscriptIndex::hasCodexPrompt, std::move(file), nullptr);
}

asio::awaitable<bool> Sessions::isExecRun(Path file) {
  return onStrandOf(index_.get(), &TranscriptIndex::isExecRun, std::move(file));
}

void Sessions::setHiddenHere(Agent agent, const std::string& id, bool hidden) {
  listing_->setHidden(agent, id, hidden);
  // Hiding or showing a chat again empties the list caches, so the next list already shows it.
  forgetListings();
}

}  // namespace tarnwick
