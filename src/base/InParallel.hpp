#pragma once
// Independent blocking jobs spread over a pool's threads (a BlockingPool's, as offload uses),
// awaited as one operation: the caller (an actor's body) resumes on its own executor once every job
// is done.
#include <algorithm>
#include <asio/async_result.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include "base/Actor.hpp"

namespace tarnwick {

// Runs job(i) for every i below n on `pool`, at most `workers` at a time; the results in order. A
// job that throws gives nothing. The job must own what it uses: it runs on other threads.
template <class R, class Job>
asio::awaitable<std::vector<std::optional<R>>> inParallel(Executor pool, size_t n, size_t workers, Job job) {
  struct State {
    explicit State(Job j) : job(std::move(j)) {}
    Job job;
    std::vector<std::optional<R>> results;
    std::atomic<size_t> next{0};
    std::atomic<size_t> running{0};
  };
  if (n == 0) co_return std::vector<std::optional<R>>{};
  auto state = std::make_shared<State>(std::move(job));
  state->results.resize(n);
  workers = std::clamp<size_t>(workers, 1, n);
  state->running = workers;
  auto start = [state, pool, workers](auto handler) {
    auto waiting = std::make_shared<decltype(handler)>(std::move(handler));
    for (size_t w = 0; w < workers; ++w) {
      asio::post(pool, [state, waiting] {
        for (size_t i = state->next++; i < state->results.size(); i = state->next++) {
          try {
            state->results[i].emplace(state->job(i));
          } catch (...) {  // expected: a job that fails leaves its result empty
          }
        }
        if (state->running.fetch_sub(1) == 1) {
          auto ex = asio::get_associated_executor(*waiting);
          asio::dispatch(ex, [waiting] { std::move (*waiting)(); });
        }
      });
    }
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(start, asio::use_awaitable);
  co_return std::move(state->results);
}

}  // namespace tarnwick
