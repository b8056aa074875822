#pragma once
// The consumer's end of one listen request. The request is read on the blocking pool; each pair is
// handed over through a queue of at most kMaxWaiting pairs. A full queue holds the reader back (and
// with it the service's sending) for up to the stall limit; a consumer that takes nothing for that
// long ends the stream with an error rather than let it grow without limit (whoever listens opens a
// new stream). Dropping
// the stream, calling cancel() or cancelling the coroutine that waits in next() ends the request
// within a few tens of milliseconds.
#include <asio/experimental/concurrent_channel.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/Actor.hpp"
#include "client/CancelToken.hpp"
#include "connect/Envelope.hpp"

namespace tarnwick::connect {

class ListenStream {
 public:
  using Pair = std::pair<std::string, Envelope>;  // sender id, envelope
  static constexpr size_t kMaxWaiting = 512;

  // What the reader and the consumer share.
  class Queue {
   public:
    Queue(Executor consumer, CancelToken token, std::chrono::milliseconds stall);
    // Blocks the reader while kMaxWaiting pairs are waiting; throws ConnectError::peerFailed when
    // none was taken for the stall limit, Cancelled when the stream was cancelled meanwhile.
    void push(Pair pair);
    // Ends the stream, with an error or without (null). Only the first call counts.
    void finish(std::exception_ptr error);
    const CancelToken& token() const { return token_; }
    // Takes the queue by value, so it outlives a consumer that drops the stream while waiting.
    static asio::awaitable<std::optional<Pair>> next(std::shared_ptr<Queue> queue);
    size_t waiting();

   private:
    std::mutex mutex_;
    std::condition_variable taken_;  // the reader's wait on a full queue (a blocking-pool thread)
    std::deque<Pair> items_;
    std::chrono::milliseconds stall_;
    bool ended_ = false;
    std::exception_ptr error_;
    CancelToken token_;
    // Rung after every change; holds at most one ring, so the reader never waits on it.
    asio::experimental::concurrent_channel<void(asio::error_code, int)> bell_;
  };

  explicit ListenStream(std::shared_ptr<Queue> queue) : queue_(std::move(queue)) {}
  ListenStream(ListenStream&&) = default;
  ListenStream& operator=(ListenStream&&) = default;
  ~ListenStream() { cancel(); }

  // The next pair in order; nothing once the stream ended without error; throws the error it ended
  // with (the transport's, peerFailed, an idle time-out), or Cancelled when the wait was cancelled.
  asio::awaitable<std::optional<Pair>> next() { return Queue::next(queue_); }
  void cancel() {
    if (queue_) queue_->token().cancel();
  }

 private:
  std::shared_ptr<Queue> queue_;
};

}  // namespace tarnwick::connect
