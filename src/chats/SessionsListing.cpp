// The chat list and what it leaves out: the listing room builds the rows and keeps the hidden,
// background and moved chats; the transcript index answers the Codex filter. The list's reads run
// here, in parallel off the strand.
#include <algorithm>
#include <thread>

#include "base/InParallel.hpp"
#include "chats/ChatListing.hpp"
#include "chats/LiveMatcher.hpp"
#include "chats/Sessions.hpp"
#include "chats/TranscriptIndex.hpp"

namespace tarnwick {

namespace {

// How many transcripts are read at once: the reads are short and mostly from the page cache.
constexpr size_t kReadWorkers = 8;

// The list, with the screen questions it needs put into `questions` rather than asked; a list still
// waiting for answers is not kept in the list cache.
std::vector<SessionSummary> listDeferringQuestions(ChatListing& listing, LiveMatcher& live, double within, Date now,
                                                   size_t limit, bool everything, ListPass& pass,
                                                   std::vector<LiveMatcher::Question>& questions) {
  live.deferQuestions(&questions);
  std::vector<SessionSummary> rows;
  try {
    rows = listing.list(within, now, limit, everything, &pass);
  } catch (...) {  // passed on once the questions are no longer deferred
    live.deferQuestions(nullptr);
    throw;
  }
  live.deferQuestions(nullptr);
  if (!questions.empty()) listing.forget(within, limit, everything);
  return rows;
}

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
  // A terminal may take seconds to answer whether it shows a chat (one that is stuck, up to its 5):
  // the questions the list needs are asked off the strand, side by side, and the list is built again
  // from their answers, so no terminal holds the chat service meanwhile.
  std::vector<LiveMatcher::Question> questions;
  std::vector<SessionSummary> rows =
      listDeferringQuestions(*listing_, *live_, within, now, limit, everything, pass, questions);
  if (questions.empty()) co_return rows;
  auto asked = std::make_shared<const std::vector<LiveMatcher::Question>>(std::move(questions));
  auto ask = [asked](size_t i) { return LiveTerminals::shows((*asked)[i].texts, (*asked)[i].record); };
  auto answers = co_await inParallel<std::optional<bool>>(blockingExecutor(), asked->size(), kReadWorkers, ask);
  for (size_t i = 0; i < asked->size(); ++i) {
    std::optional<bool> answer = answers[i] ? *answers[i] : std::nullopt;
    live_->noteScreenCheck((*asked)[i].key, answer);
  }
  // A question that came up only now (a chat changed meanwhile) is left for the next list.
  std::vector<LiveMatcher::Question> later;
  rows = listDeferringQuestions(*listing_, *live_, within, now, limit, everything, pass, later);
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
