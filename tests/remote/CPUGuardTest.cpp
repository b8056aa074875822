// The processor guard on a clock and a usage of the test's own: when it samples, when a line is
// written and what it says, and when the phone is told.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "core/CPUGuardCounts.hpp"
#include "remote/CPUGuard.hpp"
#include "support/Await.hpp"
#include "support/TempHome.hpp"

namespace tarnwick::test {
namespace {

using remote::CPUGuard;

asio::awaitable<void> record(std::shared_ptr<std::vector<CreateRequest>> into, CreateRequest request) {
  into->push_back(std::move(request));
  co_return;
}

struct Guard {
  TempHome home;
  asio::io_context io;
  std::shared_ptr<CPUGuardCounts> counts = std::make_shared<CPUGuardCounts>();
  std::shared_ptr<std::vector<CreateRequest>> notices = std::make_shared<std::vector<CreateRequest>>();
  double cpu = 0;
  Date now = Date::fromSeconds(1'800'000'000);
  CPUGuard guard{io.get_executor(), counts, home.path(),
                 [n = notices](CreateRequest r) { return record(n, std::move(r)); }, [this] { return cpu; }};

  // Moves the clock by `seconds`, during which the process used `percent` of a processor, and steps.
  void step(double seconds, double percent) {
    now = now.addingSeconds(seconds);
    cpu += seconds * percent / 100;
    await(io, guard.tick(now));
  }
  std::string log() const {
    auto file = home.path() / ".tarnwick/logs/cpu.log";
    return std::filesystem::exists(file) ? home.readFile(".tarnwick/logs/cpu.log") : "";
  }
  size_t lines() const {
    auto text = log();
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  }
};

TEST(CPUGuard, EdgeList) {
  Guard g;
  struct Step {
    const char* name;
    double seconds;
    double percent;
    size_t lines;    // in the log after the step
    size_t notices;  // raised so far
  };
  const Step steps[] = {
      {"the first step only samples", 0, 0, 0, 0},
      {"4 s later: too soon", 4, 90, 0, 0},
      {"8 s later: still too soon", 4, 90, 0, 0},
      {"a heavy sample", 30, 70, 0, 0},
      {"a calm one resets", 30, 50, 0, 0},
      {"heavy", 30, 70, 0, 0},
      {"heavy twice: a line and a notice", 30, 70, 1, 1},
      {"heavy three times: another line, no notice", 30, 70, 2, 1},
      {"exactly 60 is calm", 30, 60, 2, 1},
      {"heavy", 600, 90, 2, 1},
      {"ten minutes on: a line, no notice", 30, 90, 3, 1},
      {"heavy, 21,571 s after the notice", 21'571 - 690, 90, 4, 1},
      {"six hours and a second after the notice", 30, 90, 5, 2},
  };
  for (const auto& s : steps) {
    g.step(s.seconds, s.percent);
    EXPECT_EQ(g.lines(), s.lines) << s.name;
    EXPECT_EQ(g.notices->size(), s.notices) << s.name;
  }
  const auto& notice = g.notices->front();
  EXPECT_EQ(notice.title, "Tarnwick is working hard on your Mac");
  EXPECT_EQ(notice.detail,
            "It used about 70% of a processor for a minute. What it was doing is saved in ~/.tarnwick/logs/cpu.log "
            "so it can be fixed.");
  EXPECT_EQ(notice.from.agent, Agent::script);
  EXPECT_EQ(notice.from.name, "Tarnwick");
  EXPECT_EQ(notice.from.project, "Tarnwick");
  EXPECT_FALSE(notice.options);
  EXPECT_FALSE(notice.timeoutSec);
}

TEST(CPUGuard, LinesByteForByte) {
  Guard g;
  g.step(0, 0);
  g.step(30, 80);
  // Seven paths counted 5, 4, 4, 3, 2, 1 and 1 times: the first six, highest first; ids as "*".
  const std::pair<const char*, int> paths[] = {{"/v1/items/123/wait", 5}, {"/v1/health", 4}, {"/v1/items", 4},
                                               {"/v1/sessions", 3},       {"/v1/phones", 2}, {"/v1/devices", 1},
                                               {"/v1/usage", 1}};
  for (const auto& [path, n] : paths)
    for (int i = 0; i < n; ++i) g.counts->count(path);
  g.step(30, 61.95);
  std::string stamp = g.now.iso();
  // A sample with no requests ends in "none".
  g.step(30, 99.5);
  std::string line = g.log();
  std::string first = line.substr(0, line.find('\n') + 1);
  // Equal counts keep the map's order (by key); the line is cut after six.
  EXPECT_EQ(first, stamp +
                       " 61% CPU for a minute; busiest requests: v1/items/*/wait \u00D75, v1/health \u00D74, "
                       "v1/items \u00D74, v1/sessions \u00D73, v1/phones \u00D72, v1/devices \u00D71\n");
  EXPECT_EQ(line.substr(first.size()), g.now.iso() + " 99% CPU for a minute; busiest requests: none\n");
  EXPECT_EQ(g.notices->front().detail.value_or("").substr(0, 17), "It used about 61%");
}

TEST(CPUGuard, SampleNeedsMoreThanASecond) {
  Guard g;
  const Date t = Date::fromSeconds(1'800'000'000);
  EXPECT_FALSE(g.guard.sample(t, 10));
  EXPECT_FALSE(g.guard.sample(t.addingSeconds(1), 11));
  auto percent = g.guard.sample(t.addingSeconds(3), 14);
  ASSERT_TRUE(percent);
  EXPECT_DOUBLE_EQ(*percent, 150);
}

TEST(CPUGuard, ALogThatCannotBeWrittenIsSilent) {
  Guard g;
  std::filesystem::create_directories(g.home.path() / ".tarnwick");
  g.home.writeFile(".tarnwick/logs", "a file where the folder would be");
  g.step(0, 0);
  g.step(30, 90);
  g.step(30, 90);
  EXPECT_EQ(g.notices->size(), 1u) << "the notice still goes";
}

}  // namespace
}  // namespace tarnwick::test
