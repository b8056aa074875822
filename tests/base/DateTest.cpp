#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <thread>

#include "base/Actor.hpp"
#include "base/Date.hpp"
#include "support/Eventually.hpp"

using namespace tarnwick;

TEST(Date, IsoWritingFloorsAndReadingIsStrict) {
  struct Case {
    int64_t micros;
    const char* text;
  };
  std::vector<Case> cases = {
      {0, "1970-01-01T00:00:00Z"},
      {1'999'999, "1970-01-01T00:00:01Z"},
      {-1, "1969-12-31T23:59:59Z"},  // floor also before 1970
      {-1'000'000, "1969-12-31T23:59:59Z"},
      {1'798'000'271'900'000, "2026-12-23T04:31:11Z"},
      {951'782'400'000'000, "2000-02-29T00:00:00Z"},  // leap day
  };
  for (const auto& c : cases) {
    Date d = Date::fromMicros(c.micros);
    EXPECT_EQ(d.iso(), c.text);
    EXPECT_EQ(Date::parseIso(c.text)->micros(), d.floored().micros());
  }
  for (const char* bad :
       {"2026-12-16T03:24:31.123Z", "2026-12-16", "2026-12-16T03:24:31", "2026-12-16T03:24:31+00:00",
        "2026-02-30T00:00:00Z", "2025-02-29T00:00:00Z", "2026-12-16T24:00:00Z", "2026-13-01T00:00:00Z",
        "２026-12-16T03:24:31Z", " 2026-12-16T03:24:31Z", "2026-12-16t03:24:31Z", ""}) {
    EXPECT_FALSE(Date::parseIso(bad)) << bad;
  }
  EXPECT_TRUE(Date::parseIso("2024-02-29T23:59:59Z"));
}

TEST(Date, ArithmeticSaturates) {
  Date far = Date::distantFuture();
  EXPECT_EQ(Date::fromMicros(INT64_MAX - 5).addingSeconds(1e300).micros(), INT64_MAX);
  EXPECT_EQ(Date::fromMicros(INT64_MIN + 5).addingSeconds(-1e300).micros(), INT64_MIN);
  EXPECT_EQ(Date::fromMicros(INT64_MAX).addingMicros(1).micros(), INT64_MAX);
  EXPECT_GT(far, Date::fromSeconds(2e9));
  EXPECT_EQ(Date::fromSeconds(1.5).addingSeconds(0.5).micros(), 2'000'000);
  EXPECT_EQ(Date::fromSeconds(10).secondsSince(Date::fromSeconds(12.5)), -2.5);
}

TEST(ManualClock, SleepersWakeOnlyWhenTimeIsAdvancedPastTheirDeadline) {
  asio::io_context io;
  auto clock = std::make_shared<ManualClock>();
  std::vector<int> woke;
  auto sleeper = [](std::shared_ptr<ManualClock> c, double secs, int tag,
                    std::vector<int>* out) -> asio::awaitable<void> {
    co_await c->sleep(secs);
    out->push_back(tag);
  };
  asio::co_spawn(io, sleeper(clock, 10, 1, &woke), asio::detached);
  asio::co_spawn(io, sleeper(clock, 5, 2, &woke), asio::detached);
  io.poll();
  EXPECT_EQ(clock->sleepers(), 2u);
  clock->advance(4.9);
  io.poll();
  EXPECT_TRUE(woke.empty());
  clock->advance(0.1);
  io.poll();
  EXPECT_EQ(woke, std::vector<int>({2}));
  clock->advance(100);
  io.poll();
  EXPECT_EQ(woke, std::vector<int>({2, 1}));
  EXPECT_EQ(clock->sleepers(), 0u);
}

TEST(ManualClock, CancelledSleepThrowsCancelled) {
  asio::io_context io;
  auto clock = std::make_shared<ManualClock>();
  asio::cancellation_signal sig;
  bool cancelled = false;
  auto sleeper = [](std::shared_ptr<ManualClock> c, bool* out) -> asio::awaitable<void> {
    try {
      co_await c->sleep(100);
    } catch (const Cancelled&) {
      *out = true;
    }
  };
  asio::co_spawn(io, sleeper(clock, &cancelled), asio::bind_cancellation_slot(sig.slot(), asio::detached));
  io.poll();
  sig.emit(asio::cancellation_type::all);
  io.poll();
  EXPECT_TRUE(cancelled);
}

TEST(ManualClock, AdvanceRacingASleepOnAnotherThreadNeverLosesTheWakeUp) {
  // The sleeper registers on a pool thread while the test thread advances: every one must wake.
  for (int round = 0; round < 200; ++round) {
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    auto clock = std::make_shared<ManualClock>();
    std::atomic<bool> woke = false;
    asio::co_spawn(
        io,
        [](std::shared_ptr<ManualClock> c, std::atomic<bool>* out) -> asio::awaitable<void> {
          co_await c->sleep(1);
          *out = true;
        }(clock, &woke),
        asio::detached);
    while (clock->sleepers() == 0) std::this_thread::yield();
    clock->advance(1);
    test::eventually([&] { return woke.load(); }, std::chrono::seconds(2), std::chrono::milliseconds(1));
    EXPECT_TRUE(woke) << "round " << round;
    work.reset();
    io.stop();
    runner.join();
    if (!woke) break;
  }
}
