#include "connect/ListenStream.hpp"

#include "base/Errors.hpp"
#include "connect/ConnectError.hpp"

namespace tarnwick::connect {

ListenStream::Queue::Queue(Executor consumer, CancelToken token, std::chrono::milliseconds stall)
    : stall_(stall), token_(std::move(token)), bell_(consumer, 1) {}

void ListenStream::Queue::push(Pair pair) {
  {
    std::unique_lock lock(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + stall_;
    while (!ended_ && items_.size() >= kMaxWaiting) {
      // Short waits, so a cancellation (which nobody signals here) is seen within a few milliseconds.
      if (token_.cancelled()) throw Cancelled();
      if (std::chrono::steady_clock::now() >= deadline) {
        throw ConnectError::peerFailed("too many messages waiting for the listener");
      }
      taken_.wait_for(lock, std::chrono::milliseconds(5));
    }
    if (ended_) return;
    items_.push_back(std::move(pair));
  }
  bell_.try_send(asio::error_code{}, 0);
}

void ListenStream::Queue::finish(std::exception_ptr error) {
  {
    std::lock_guard lock(mutex_);
    if (ended_) return;
    ended_ = true;
    error_ = error;
  }
  bell_.try_send(asio::error_code{}, 0);
}

size_t ListenStream::Queue::waiting() {
  std::lock_guard lock(mutex_);
  return items_.size();
}

asio::awaitable<std::optional<ListenStream::Pair>> ListenStream::Queue::next(std::shared_ptr<Queue> queue) {
  for (;;) {
    std::optional<Pair> item;
    bool ended = false;
    std::exception_ptr error;
    {
      std::lock_guard lock(queue->mutex_);
      if (!queue->items_.empty()) {
        item.emplace(std::move(queue->items_.front()));
        queue->items_.pop_front();
        queue->taken_.notify_one();
      } else if (queue->ended_) {
        ended = true;
        error = queue->error_;
      }
    }
    if (item) co_return item;
    if (ended) {
      if (error) std::rethrow_exception(error);
      co_return std::nullopt;
    }
    bool stopped = false;
    try {
      auto rung = co_await queue->bell_.async_receive(asio::use_awaitable);
      (void)rung;
    } catch (const asio::system_error&) {
      stopped = true;  // the wait was cancelled: the consumer is gone, so is the request
    }
    if (stopped) {
      queue->token_.cancel();
      throw Cancelled();
    }
  }
}

}  // namespace tarnwick::connect
