#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "tui/Tasks.hpp"

namespace tarnwick::tui {
namespace {

TEST(TuiTasks, RunOnTheirOwnThreadsAndStopWhenCancelled) {
  Tasks tasks;
  std::promise<void> slowStarted;
  std::atomic<bool> slowSawCancel{false};
  // An action that waits until it is cancelled (as a 130-s answer would) ...
  tasks.start(Tasks::Lane::action, [&](const CancelToken& cancel) {
    slowStarted.set_value();
    while (!cancel.cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    slowSawCancel = true;
  });
  slowStarted.get_future().wait();
  // ... never holds up a refresh.
  std::promise<int> refreshed;
  tasks.start(Tasks::Lane::refresh, [&](const CancelToken&) { refreshed.set_value(7); });
  EXPECT_EQ(refreshed.get_future().get(), 7);
  EXPECT_EQ(tasks.running(Tasks::Lane::action), 1u);
  // A task that throws ends alone.
  tasks.start(Tasks::Lane::refresh, [](const CancelToken&) { throw std::runtime_error("no service"); });
  EXPECT_EQ(tasks.stop(10), 0u);
  EXPECT_TRUE(slowSawCancel);
  EXPECT_EQ(tasks.running(Tasks::Lane::action), 0u);
}

TEST(TuiTasks, AChildTokenOfEachTask) {
  Tasks tasks;
  std::promise<CancelToken> seen;
  tasks.start(Tasks::Lane::refresh, [&](const CancelToken& c) { seen.set_value(c); });
  CancelToken token = seen.get_future().get();
  EXPECT_FALSE(token.cancelled());
  tasks.stop(10);
  EXPECT_TRUE(token.cancelled());
}

}  // namespace
}  // namespace tarnwick::tui
