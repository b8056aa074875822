// The command behind one tool-call line of a chat: looked up on the actor and kept by the FeedCache
// room, its transcript scanned on the blocking pool.
#include <asio/cancellation_state.hpp>
#include <asio/this_coro.hpp>
#include <atomic>
#include <memory>

#include "chats/FeedCache.hpp"
#include "chats/Sessions.hpp"
#include "chats/TranscriptIndex.hpp"
#include "core/ServiceError.hpp"
#include "transcripts/CommandRecording.hpp"
#include "transcripts/TranscriptFiles.hpp"
#include "transcripts/TranscriptFormats.hpp"

namespace tarnwick {

namespace {

// One scan, run on the blocking pool; it holds what it uses by value.
struct TraceScan {
  Agent agent;
  std::filesystem::path url;
  int64_t offset = 0;
  int64_t part = 0;
  std::shared_ptr<const std::atomic<bool>> cancelled;
  CommandRecording::Scan operator()() const { return CommandRecording::scan(agent, url, offset, part, *cancelled); }
};

}  // namespace

asio::awaitable<CommandTrace> Sessions::commandTrace(Agent agent, std::string id, int64_t offset, int64_t part) {
  return onStrand(commandTraceBody(agent, std::move(id), offset, part, true));
}

asio::awaitable<CommandTrace> Sessions::commandTraceBody(Agent agent, std::string id, int64_t offset, int64_t part,
                                                         bool lookUpParent) {
  TARNWICK_ASSERT_ON_STRAND(*this);
  auto url = index_->file(agent, id);
  if (!url) throw ServiceError::notFound();
  // A forked chat's page shows its parent's records at their offsets lowered by kForkShift.
  const TranscriptFormat* format = transcriptFormat(agent);
  if (lookUpParent && format && format->forkedFrom && offset < 0) {
    auto parent = format->forkedFrom(*url);
    if (parent && *parent != id) {
      CommandTrace inParent =
          co_await commandTraceBody(agent, std::move(*parent), offset + transcriptFiles::kForkShift, part, false);
      co_return inParent;
    }
  }

  // Finished traces of an unchanged transcript are kept in the feed's room.
  const std::string key = FeedCache::traceKey(agent, id, offset, part);
  const LogVersion before = LogVersion::of(*url);
  if (auto kept = feeds_->trace(key, before)) co_return std::move(*kept);

  // The caller's cancellation (a client that hung up) reaches the scan through this flag, which it
  // looks at before each piece it reads.
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.slot().is_connected())
    state.slot().assign([cancelled](asio::cancellation_type) { cancelled->store(true); });
  TraceScan scan{agent, *url, offset, part, cancelled};
  CommandRecording::Scan scanned = co_await offload(blockingExecutor(), std::move(scan));
  if (state.slot().is_connected()) state.slot().clear();
  // A scan that finished just as its caller went away is not kept either.
  if (cancelled->load()) throw Cancelled();

  CommandTrace trace = std::move(scanned.trace);
  if (!scanned.settled) trace.running = index_->turnProgress(agent, *url, clock_->now()).working;
  if (!trace.running && LogVersion::of(*url) == before) feeds_->keepTrace(key, before, trace);
  co_return trace;
}

}  // namespace tarnwick
