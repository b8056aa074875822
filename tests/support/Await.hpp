#pragma once
// The one way tests run coroutines to their end: on a private io_context that the call itself runs,
// or on an executor that other threads already run (a harness thread, the service's pool).
#include <asio/co_spawn.hpp>
#include <asio/execution/executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <type_traits>

namespace tarnwick::test {

// Runs `io` on the calling thread until `task` ends and nothing else is pending on `io`; answers its
// value or rethrows its failure. The context is not stopped from inside: an actor on another thread
// that completes the task still holds work on `io` for a moment after the completion runs, and the
// caller may destroy `io` as soon as this returns.
template <class T>
T await(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> out;
  std::exception_ptr error;
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
      error = e;
      out = true;
    });
  } else {
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
      error = e;
      if (!e) out.emplace(std::move(v));
    });
  }
  io.restart();
  io.run();
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) return std::move(*out);
}

// Starts `task` on `ex` and hands back its future; whoever runs (or polls) the executor drives it.
// The outcome is handed over on `ex` itself (asio's use_future would hand it over from another
// thread), so a task that ends while the executor is polled is ready when the poll returns.
template <class Executor, class T>
requires asio::execution::is_executor<Executor>::value std::future<T> start(const Executor& ex,
                                                                            asio::awaitable<T> task) {
  auto promise = std::make_shared<std::promise<T>>();
  std::future<T> f = promise->get_future();
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(ex, std::move(task), [promise](std::exception_ptr e) {
      if (e)
        promise->set_exception(e);
      else
        promise->set_value();
    });
  } else {
    asio::co_spawn(ex, std::move(task), [promise](std::exception_ptr e, T v) {
      if (e)
        promise->set_exception(e);
      else
        promise->set_value(std::move(v));
    });
  }
  return f;
}

// Blocks the calling thread until `task`, run by other threads on `ex`, ends.
template <class Executor, class T>
requires asio::execution::is_executor<Executor>::value T await(const Executor& ex, asio::awaitable<T> task) {
  return start(ex, std::move(task)).get();
}

// Runs the plain function `f` as a job on `ex` (a worker thread's queue) and blocks the calling
// thread until it has run; answers its value.
template <class Executor, class F>
requires asio::execution::is_executor<Executor>::value auto runOn(const Executor& ex, F f) {
  std::packaged_task<std::invoke_result_t<F&>()> job(std::move(f));
  auto done = job.get_future();
  asio::post(ex, [&job] { job(); });
  return done.get();
}

}  // namespace tarnwick::test
