#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/AsyncLock.hpp"

using namespace tarnwick;

namespace {

asio::awaitable<void> yieldOnce() {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
}

// Takes the lock, notes its name, gives the others a chance to run and releases.
asio::awaitable<void> takeTurn(AsyncLock& lock, std::vector<std::string>& log, std::string name) {
  auto guard = co_await lock.lock();
  log.push_back(name);
  co_await yieldOnce();
  co_await yieldOnce();
}

// Takes the lock and keeps it in `held` for the test to release.
asio::awaitable<void> grab(AsyncLock& lock, std::optional<AsyncLock::Guard>& held) {
  auto guard = co_await lock.lock();
  held.emplace(std::move(guard));
}

asio::awaitable<void> failWhileHolding(AsyncLock& lock) {
  auto guard = co_await lock.lock();
  co_await yieldOnce();
  throw std::runtime_error("the body failed");
}

}  // namespace

// Waiters get the lock in the order they asked, and one that comes while the lock passes between
// them waits behind all of them.
TEST(AsyncLock, WaitersGetTheLockInArrivalOrder) {
  asio::io_context io;
  AsyncLock lock;
  std::vector<std::string> log;
  std::optional<AsyncLock::Guard> held;
  asio::co_spawn(io, grab(lock, held), asio::detached);
  io.restart();
  io.poll();
  ASSERT_TRUE(lock.locked());
  for (std::string name : {"a", "b", "c", "d", "e"}) asio::co_spawn(io, takeTurn(lock, log, name), asio::detached);
  io.restart();
  io.poll();
  EXPECT_EQ(lock.waiting(), 5u);
  held.reset();
  io.restart();
  io.run_one();
  io.run_one();
  asio::co_spawn(io, takeTurn(lock, log, "late"), asio::detached);
  io.restart();
  io.run();
  EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "c", "d", "e", "late"}));
  EXPECT_FALSE(lock.locked());
}

// A body that throws still lets the lock go.
TEST(AsyncLock, ABodyThatThrowsReleasesTheLock) {
  asio::io_context io;
  AsyncLock lock;
  std::vector<std::string> log;
  bool threw = false;
  asio::co_spawn(io, failWhileHolding(lock), [&](std::exception_ptr e) { threw = e != nullptr; });
  asio::co_spawn(io, takeTurn(lock, log, "next"), asio::detached);
  io.run();
  EXPECT_TRUE(threw);
  EXPECT_EQ(log, std::vector<std::string>{"next"});
  EXPECT_FALSE(lock.locked());
}

// A cancelled waiter leaves the queue at once, never holds the lock, and those behind it keep their
// order.
TEST(AsyncLock, ACancelledWaiterLeavesTheQueue) {
  asio::io_context io;
  AsyncLock lock;
  std::vector<std::string> log;
  std::optional<AsyncLock::Guard> held;
  asio::co_spawn(io, grab(lock, held), asio::detached);
  io.restart();
  io.poll();
  asio::cancellation_signal cancel;
  std::exception_ptr cancelled;
  bool ended = false;
  asio::co_spawn(io, takeTurn(lock, log, "a"), asio::detached);
  asio::co_spawn(io, takeTurn(lock, log, "cancelled"),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                   cancelled = e;
                   ended = true;
                 }));
  asio::co_spawn(io, takeTurn(lock, log, "c"), asio::detached);
  io.restart();
  io.poll();
  ASSERT_EQ(lock.waiting(), 3u);
  cancel.emit(asio::cancellation_type::terminal);
  io.restart();
  io.poll();
  EXPECT_TRUE(ended);
  EXPECT_EQ(lock.waiting(), 2u);
  ASSERT_TRUE(cancelled);
  try {
    std::rethrow_exception(cancelled);
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
  held.reset();
  io.restart();
  io.run();
  EXPECT_EQ(log, (std::vector<std::string>{"a", "c"}));
  EXPECT_FALSE(lock.locked());
}

namespace {

asio::awaitable<void> bump(AsyncLock& lock, int& value, int& inside, int& most) {
  for (int i = 0; i < 50; ++i) {
    auto guard = co_await lock.lock();
    ++inside;
    if (inside > most) most = inside;
    int before = value;
    co_await yieldOnce();
    value = before + 1;
    --inside;
  }
}

}  // namespace

// Callers on several threads: one holder at a time, however the waits interleave.
TEST(AsyncLock, OneHolderAtATimeAcrossThreads) {
  asio::thread_pool pool(6);
  AsyncLock lock;
  int value = 0, inside = 0, most = 0;
  std::vector<std::future<void>> done;
  for (int i = 0; i < 8; ++i) {
    std::promise<void> p;
    done.push_back(p.get_future());
    asio::co_spawn(pool, bump(lock, value, inside, most),
                   [p = std::make_shared<std::promise<void>>(std::move(p))](std::exception_ptr) { p->set_value(); });
  }
  for (auto& f : done) f.get();
  pool.join();
  EXPECT_EQ(value, 400);
  EXPECT_EQ(most, 1);
  EXPECT_FALSE(lock.locked());
}
