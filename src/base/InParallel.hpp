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

// Runs job(i) for every i below n on `pool`, at most `workers` at a time, then `done(results)` (the
// results in order) on the thread of the job that ended last, or at once when n is 0. A job that
// throws gives nothing. The job and `done` must own what they use: they run on other threads.
template <class R, class Job, class Done>
void inParallelThen(Executor pool, size_t n, size_t workers, Job job, Done done) {
  struct State {
    State(Job j, Done d) : job(std::move(j)), done(std::move(d)) {}
    Job job;
    Done done;
    std::vector<std::optional<R>> results;
    std::atomic<size_t> next{0};
    std::atomic<size_t> running{0};
  };
  if (n == 0) {
    done(std::vector<std::optional<R>>{});
    return;
  }
  auto state = std::make_shared<State>(std::move(job), std::move(done));
  state->results.resize(n);
  workers = std::clamp<size_t>(workers, 1, n);
  state->running = workers;
  for (size_t w = 0; w < workers; ++w) {
    asio::post(pool, [state] {
      for (size_t i = state->next++; i < state->results.size(); i = state->next++) {
        try {
          state->results[i].emplace(state->job(i));
        } catch (...) {  // expected: a job that fails leaves its result empty
        }
      }
      if (state->running.fetch_sub(1) == 1) state->done(std::move(state->results));
    });
  }
}

// The same awaited: the caller resumes on its own executor with the results.
template <class R, class Job>
asio::awaitable<std::vector<std::optional<R>>> inParallel(Executor pool, size_t n, size_t workers, Job job) {
  if (n == 0) co_return std::vector<std::optional<R>>{};
  using Results = std::vector<std::optional<R>>;
  auto start = [pool, n, workers, job = std::move(job)](auto handler) mutable {
    auto waiting = std::make_shared<decltype(handler)>(std::move(handler));
    inParallelThen<R>(pool, n, workers, std::move(job), [waiting](Results results) {
      auto ex = asio::get_associated_executor(*waiting);
      asio::dispatch(ex,
                     [waiting, results = std::move(results)]() mutable { std::move (*waiting)(std::move(results)); });
    });
  };
  auto results =
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Results)>(start, asio::use_awaitable);
  co_return results;
}

}  // namespace tarnwick
