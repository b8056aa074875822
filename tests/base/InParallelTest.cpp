#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "base/Actor.hpp"
#include "base/InParallel.hpp"
#include "support/Await.hpp"

using namespace tarnwick;

namespace {

struct ParallelCase {
  size_t jobs;
  size_t workers;
};

// Every job's result in its place, a failing job leaving its own empty, at most `workers` at once.
asio::awaitable<void> runParallelCase(Executor pool, ParallelCase c, std::shared_ptr<std::atomic<int>> busy,
                                      std::shared_ptr<std::atomic<int>> most) {
  auto job = [busy, most](size_t i) {
    int now = ++*busy;
    int seen = most->load();
    while (now > seen && !most->compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    --*busy;
    if (i % 5 == 3) throw std::runtime_error("job failed");
    return i * i;
  };
  auto results = co_await inParallel<size_t>(pool, c.jobs, c.workers, job);
  EXPECT_EQ(results.size(), c.jobs);
  for (size_t i = 0; i < results.size(); ++i) {
    if (i % 5 == 3) {
      EXPECT_FALSE(results[i]) << i;
    } else {
      EXPECT_EQ(results[i], i * i) << i;
    }
  }
}

}  // namespace

TEST(InParallel, ResultsInOrderTable) {
  BlockingPool blocking(4);
  std::vector<ParallelCase> cases = {{0, 4}, {1, 4}, {7, 1}, {20, 3}, {20, 50}, {64, 4}, {5, 0}};
  for (const auto& c : cases) {
    asio::io_context io;
    auto busy = std::make_shared<std::atomic<int>>(0);
    auto most = std::make_shared<std::atomic<int>>(0);
    test::await(io, runParallelCase(blocking.executor(), c, busy, most));
    EXPECT_LE(most->load(), static_cast<int>(std::max<size_t>(c.workers, 1))) << c.jobs << " jobs";
  }
}
