#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "server/BackgroundLoops.hpp"
#include "server/ExecutableWatch.hpp"
#include "server/IOPool.hpp"
#include "support/Await.hpp"
#include "support/Eventually.hpp"
#include "support/TempHome.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;

// Work handed to the pool is waited for briefly in real time; the loops' own time is the manual clock.
constexpr auto kBriefly = 2500ms;

struct Journal {
  std::mutex mu;
  std::vector<std::string> entries;
  void add(std::string e) {
    std::lock_guard lock(mu);
    entries.push_back(std::move(e));
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mu);
    return entries;
  }
  size_t size() {
    std::lock_guard lock(mu);
    return entries.size();
  }
};

BackgroundLoops::Step record(std::shared_ptr<Journal> j, std::string name) {
  return [j, name](Date) -> asio::awaitable<void> {
    j->add(name);
    co_return;
  };
}

class BackgroundLoopsTest : public ::testing::Test {
 protected:
  IOPool pool{4};
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();

  // Stops the loops and waits for their end, so nothing of theirs outlives the test.
  void finish(BackgroundLoops& loops) {
    loops.stop();
    test::await(pool.executor(), loops.finished());
  }
};

TEST_F(BackgroundLoopsTest, StepsRunInOrderThenPauseAndAFailingStepIsDropped) {
  BackgroundLoops loops(pool.executor(), clock);
  loops.declare("pump", 4);
  loops.add("pump", record(journal, "a"));
  loops.add("pump", [](Date) -> asio::awaitable<void> {
    throw std::runtime_error("step failed");
    co_return;
  });
  loops.add("pump", [j = journal, c = clock](Date now) -> asio::awaitable<void> {
    j->add(now == c->now() ? "b at now" : "b at another time");
    co_return;
  });
  EXPECT_THROW(loops.add("nope", record(journal, "x")), std::invalid_argument);
  loops.start();
  ASSERT_TRUE(test::eventually([&] { return clock->sleepers() == 1; }, kBriefly));
  EXPECT_EQ(journal->get(), (std::vector<std::string>{"a", "b at now"}));

  // Nothing more until the pause has passed.
  clock->advance(3.9);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(journal->size(), 2u);
  clock->advance(0.1);
  ASSERT_TRUE(test::eventually([&] { return journal->size() == 4; }, kBriefly));
  EXPECT_EQ(journal->get(), (std::vector<std::string>{"a", "b at now", "a", "b at now"}));
  finish(loops);
}

TEST_F(BackgroundLoopsTest, LoopsKeepTheirOwnCadenceAndAWatchPausesFirst) {
  BackgroundLoops loops(pool.executor(), clock);
  loops.declare("fast", 1);
  loops.declare("watch", 60, true);
  loops.add("fast", record(journal, "fast"));
  loops.add("watch", record(journal, "watch"));
  loops.start();
  ASSERT_TRUE(test::eventually([&] { return clock->sleepers() == 2; }, kBriefly));
  EXPECT_EQ(journal->get(), (std::vector<std::string>{"fast"}));
  for (int i = 1; i <= 60; ++i) {
    clock->advance(1);
    ASSERT_TRUE(test::eventually(
        [&] { return journal->size() >= static_cast<size_t>(i + 1) && clock->sleepers() == 2; }, kBriefly));
  }
  auto entries = journal->get();
  EXPECT_EQ(std::count(entries.begin(), entries.end(), "fast"), 61);
  EXPECT_EQ(std::count(entries.begin(), entries.end(), "watch"), 1);
  finish(loops);
}

TEST_F(BackgroundLoopsTest, StepsAddedAfterStartJoinTheNextPass) {
  BackgroundLoops loops(pool.executor(), clock);
  loops.declare("expiration", 1);
  loops.start();
  ASSERT_TRUE(test::eventually([&] { return clock->sleepers() == 1; }, kBriefly));
  loops.add("expiration", record(journal, "late"));
  clock->advance(1);
  ASSERT_TRUE(test::eventually([&] { return journal->size() == 1; }, kBriefly));
  finish(loops);
}

TEST_F(BackgroundLoopsTest, StopEndsEveryLoopAndNoPassStartsAfterIt) {
  BackgroundLoops loops(pool.executor(), clock);
  loops.declare("one", 1);
  loops.declare("two", 120);
  loops.add("one", record(journal, "one"));
  loops.add("two", record(journal, "two"));
  loops.start();
  ASSERT_TRUE(test::eventually([&] { return clock->sleepers() == 2; }, kBriefly));
  loops.stop();
  EXPECT_TRUE(loops.stopped());
  ASSERT_TRUE(test::eventually([&] { return clock->sleepers() == 0; }, kBriefly));
  auto before = journal->size();
  clock->advance(500);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(journal->size(), before);
  // Starting again after a stop does nothing.
  loops.start();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(journal->size(), before);
}

TEST_F(BackgroundLoopsTest, StopCancelsAStepThatIsWaiting) {
  BackgroundLoops loops(pool.executor(), clock);
  loops.declare("pump", 4);
  loops.add("pump", [c = clock, j = journal](Date) -> asio::awaitable<void> {
    j->add("step began");
    co_await c->sleep(10);  // a step that takes long
    j->add("step ended");
  });
  loops.add("pump", record(journal, "next step"));
  loops.start();
  ASSERT_TRUE(test::eventually([&] { return clock->sleepers() == 1; }, kBriefly));
  loops.stop();
  ASSERT_TRUE(test::eventually([&] { return clock->sleepers() == 0; }, kBriefly));
  clock->advance(100);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(journal->get(), (std::vector<std::string>{"step began"}));
}

TEST(ExecutableWatch, TrashFolders) {
  struct Row {
    const char* path;
    bool trash;
  };
  std::vector<Row> rows = {
      {"/home/d/.local/share/Trash/files/tarnwick", true},
      {"/Users/d/.Trash/tarnwick", true},
      {"/media/usb/.Trash-1000/files/tarnwick", true},
      {"/media/usb/.Trash-/files/tarnwick", false},
      {"/media/usb/.Trash-10x/files/tarnwick", false},
      {"/home/d/.local/bin/tarnwick", false},
      {"/home/d/Trash/tarnwick", false},
      {"/home/d/.Trashy/tarnwick", false},
  };
  for (const auto& row : rows) EXPECT_EQ(executable::inTrash(row.path), row.trash) << row.path;
}

TEST(ExecutableWatch, OwnExecutableIsTheKernelsNotTheWorkingFolders) {
  test::TempHome home;
  auto before = executable::own();
  ASSERT_TRUE(before);
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(home.path());
  auto after = executable::own();
  std::filesystem::current_path(cwd);
  EXPECT_EQ(after, before);
  EXPECT_TRUE(std::filesystem::path(*before).is_absolute());
  EXPECT_EQ(std::filesystem::canonical(*before), std::filesystem::path(*before));
  EXPECT_FALSE(executable::removed(*before));
}

// One pass of the watch on the pool, waited for.
void runWatchPass(IOPool& pool, BackgroundLoops::Step& step) {
  std::promise<void> done;
  asio::co_spawn(pool.executor(), step(Date()), [&](std::exception_ptr) { done.set_value(); });
  done.get_future().wait();
}

TEST(ExecutableWatch, ARemovedOrTrashedExecutableRemovesTheServiceAndExits) {
  test::TempHome home;
  IOPool pool{2};
  struct Case {
    const char* name;
    std::string file;
    bool deleteIt;
    bool removeFails;
  };
  std::vector<Case> cases = {
      {"deleted", "bin/tarnwick", true, false},
      {"in the trash", ".local/share/Trash/files/tarnwick", false, false},
      {"deleted, and the removal fails", "bin/tarnwick", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    home.writeFile(c.file, "binary");
    auto path = (home.path() / c.file).string();
    auto removedWith = std::make_shared<std::vector<std::string>>();
    auto exits = std::make_shared<std::atomic<int>>(0);
    bool fails = c.removeFails;
    auto step = executable::watchStep(
        path, home.path().string(),
        [removedWith, fails](std::string exe, std::string h) -> asio::awaitable<void> {
          removedWith->push_back(exe);
          removedWith->push_back(h);
          if (fails) throw std::runtime_error("systemctl failed");
          co_return;
        },
        [exits] { ++*exits; });
    auto runOnce = [&] { runWatchPass(pool, step); };
    if (c.deleteIt) {
      runOnce();
      EXPECT_EQ(*exits, 0);
      EXPECT_TRUE(removedWith->empty());
      std::filesystem::remove(path);
      // One miss is not enough: a rebuild unlinks the program for a moment.
      runOnce();
      EXPECT_EQ(*exits, 0);
      EXPECT_TRUE(removedWith->empty());
    }
    runOnce();
    EXPECT_EQ(*exits, 1);
    EXPECT_EQ(*removedWith, (std::vector<std::string>{path, home.path().string()}));
  }
}

TEST(ExecutableWatch, AProgramBackByTheNextCheckIsNotRemoved) {
  test::TempHome home;
  IOPool pool{2};
  home.writeFile("bin/tarnwick", "binary");
  auto path = (home.path() / "bin/tarnwick").string();
  auto removals = std::make_shared<std::atomic<int>>(0);
  auto exits = std::make_shared<std::atomic<int>>(0);
  auto step = executable::watchStep(
      path, home.path().string(),
      [removals](std::string, std::string) -> asio::awaitable<void> {
        ++*removals;
        co_return;
      },
      [exits] { ++*exits; });
  auto runOnce = [&] { runWatchPass(pool, step); };
  std::filesystem::rename(path, path + ".old");
  runOnce();
  std::filesystem::rename(path + ".old", path);
  runOnce();
  std::filesystem::rename(path, path + ".old");
  runOnce();
  EXPECT_EQ(*exits, 0);
  EXPECT_EQ(*removals, 0);
}

}  // namespace
}  // namespace tarnwick
