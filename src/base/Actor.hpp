#pragma once
// Actors are strands. A stateful service derives from Actor and runs each public operation's body on
// its strand through onStrand(), so one caller at a time touches its state; every co_await inside the
// body lets other callers in (re-check state after a wait). Blocking work goes through offload().
//
//   asio::awaitable<Item> Store::create(CreateRequest r) { return onStrand(createHere(std::move(r))); }
//
// where createHere is a private member coroutine taking its arguments by value (never a capturing
// lambda coroutine: the lambda would die before the coroutine ends).
#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>

#include "base/Errors.hpp"
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace tarnwick {

using Executor = asio::any_io_executor;

class Actor {
 public:
  using Strand = asio::strand<Executor>;
  explicit Actor(Executor ex) : strand_(asio::make_strand(std::move(ex))) {}
  virtual ~Actor() = default;
  Actor(const Actor&) = delete;
  Actor& operator=(const Actor&) = delete;

  const Strand& strand() const { return strand_; }
  // True when the calling thread is running on this actor's strand.
  bool onOwnStrand() const { return strand_.running_in_this_thread(); }

 protected:
  // Runs `body` on the strand and resumes the caller on its own executor with the result.
  template <class T>
  asio::awaitable<T> onStrand(asio::awaitable<T> body) const {
    co_return co_await asio::co_spawn(strand_, std::move(body), asio::use_awaitable);
  }
  asio::awaitable<void> onStrand(asio::awaitable<void> body) const {
    co_await asio::co_spawn(strand_, std::move(body), asio::use_awaitable);
  }

 private:
  Strand strand_;
};

// The pool that runs blocking calls (child processes to completion, outbound HTTP, big file reads).
asio::thread_pool& blockingPool();

namespace detail {
template <class R>
struct OffloadResult {
  using type = std::optional<R>;
};
}  // namespace detail

// Runs the blocking function `f` on the blocking pool and resumes the caller on its own executor.
// Exceptions thrown by `f` are rethrown in the caller.
template <class F>
auto offload(F f) -> asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
        [](auto handler, F fn) {
          asio::post(blockingPool(), [fn = std::move(fn), handler = std::move(handler)]() mutable {
            std::exception_ptr e;
            try {
              fn();
            } catch (...) {
              e = std::current_exception();
            }
            auto ex = asio::get_associated_executor(handler);
            asio::dispatch(ex, [handler = std::move(handler), e]() mutable { std::move(handler)(e); });
          });
        },
        asio::use_awaitable, std::move(f));
  } else {
    auto r = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, std::optional<R>)>(
        [](auto handler, F fn) {
          asio::post(blockingPool(), [fn = std::move(fn), handler = std::move(handler)]() mutable {
            std::exception_ptr e;
            std::optional<R> value;
            try {
              value.emplace(fn());
            } catch (...) {
              e = std::current_exception();
            }
            auto ex = asio::get_associated_executor(handler);
            asio::dispatch(ex, [handler = std::move(handler), e, value = std::move(value)]() mutable {
              std::move(handler)(e, std::move(value));
            });
          });
        },
        asio::use_awaitable, std::move(f));
    co_return std::move(*r);
  }
}

// Starts an unstructured task. It must own what it uses (copies or shared_ptrs). A failure is caught,
// reported through `onError` when given, and otherwise dropped.
void detach(Executor ex, asio::awaitable<void> task, std::function<void(const std::string&)> onError = {});

}  // namespace tarnwick
