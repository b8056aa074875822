#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <optional>
#include <vector>

#include "http/MemoryReturn.hpp"

using namespace tarnwick;
using namespace std::chrono_literals;

namespace {

TEST(TrimSchedule, OneTrimPerGapAndOneAfterTheLastLargeMessage) {
  using Clock = TrimSchedule::Clock;
  const Clock::time_point t0{};
  struct Step {
    // A large message at this many ms (ran: the due trim ran then instead).
    int at;
    bool ran;
    std::optional<Clock::duration> wait;
  };
  const std::vector<Step> steps = {
      {0, false, 0ms},            // the first trims at once
      {10, false, std::nullopt},  // already due: covered by that trim
      {20, true, std::nullopt},   // it runs
      {300, false, 720ms},        // within the gap: waits for its end
      {500, false, std::nullopt},
      {1020, true, std::nullopt},
      {5000, false, 0ms},  // long after: at once again
  };
  TrimSchedule schedule(1000ms);
  for (const auto& s : steps) {
    auto now = t0 + std::chrono::milliseconds(s.at);
    if (s.ran) {
      schedule.ran(now);
      continue;
    }
    EXPECT_EQ(schedule.large(now), s.wait) << s.at;
  }
}

TEST(MemoryReturn, TrimsAfterLargeMessagesOnly) {
  asio::io_context context;
  int trims = 0;
  MemoryReturn::Options options;
  options.large = 1000;
  options.gap = 0ms;
  options.trim = [&] { ++trims; };
  MemoryReturn memory(context.get_executor(), options);
  struct Case {
    size_t received, sent;
    int trims;
  };
  const std::vector<Case> cases = {{10, 10, 0}, {999, 999, 0}, {1000, 0, 1}, {0, 1000, 1}, {50'000, 70'000, 1}};
  for (const auto& c : cases) {
    trims = 0;
    memory.noted(c.received, c.sent);
    context.restart();
    context.run();
    EXPECT_EQ(trims, c.trims) << c.received << "/" << c.sent;
  }
  EXPECT_EQ(memory.trims(), 3u);
}

TEST(MemoryReturn, ABurstWithinTheGapTrimsOnceNowAndOnceLater) {
  asio::io_context context;
  int trims = 0;
  MemoryReturn::Options options;
  options.large = 1;
  options.gap = std::chrono::hours(1);
  options.trim = [&] { ++trims; };
  auto memory = std::make_unique<MemoryReturn>(context.get_executor(), options);
  memory->noted(5, 5);
  context.poll();
  EXPECT_EQ(trims, 1);
  for (int i = 0; i < 100; ++i) memory->noted(5, 5);
  context.restart();
  context.poll();
  // The one trim that covers the burst waits for the end of the gap.
  EXPECT_EQ(trims, 1);
  // Dropped with its owner: nothing runs afterwards.
  memory.reset();
  context.restart();
  context.run();
  EXPECT_EQ(trims, 1);
}

}  // namespace
