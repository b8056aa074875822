// Runs on a real Actions object: the output of a run goes on being read while a save of the run file
// waits for the blocking pool.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <filesystem>
#include <fstream>
#include <future>

#include "base/Actor.hpp"
#include "base/Files.hpp"
#include "base/Json.hpp"
#include "projects/Actions.hpp"
#include "support/Await.hpp"
#include "support/Eventually.hpp"
#include "support/TempHome.hpp"

namespace tarnwick::test {
namespace {

namespace fs = std::filesystem;

// An Actions object on a pool of its own with a blocking pool of one thread, which the test can hold.
struct OnOnePool {
  explicit OnOnePool(const fs::path& home)
      : clock(std::make_shared<ManualClock>()),
        actions(std::make_shared<Actions>(pool.get_executor(), blocking.executor(), home, nullptr, clock)) {}
  ~OnOnePool() {
    actions.reset();
    pool.stop();
    pool.join();
  }
  template <class T>
  T call(asio::awaitable<T> task) {
    return start(pool.get_executor(), std::move(task)).get();
  }
  std::string output(const std::string& id) { return call(actions->run(id)).output; }

  asio::thread_pool pool{2};
  BlockingPool blocking{1};
  std::shared_ptr<ManualClock> clock;
  std::shared_ptr<Actions> actions;
};

TEST(ActionRuns, OutputIsReadWhileItsSaveWaits) {
  TempHome home;
  const fs::path work = home.path() / "work";
  fs::create_directories(work);
  const fs::path talker = work / "talker.sh";
  std::ofstream(talker) << "#!/bin/sh\n"
                           "echo first\n"
                           "while [ ! -e go ]; do sleep 0.02; done\n"
                           "echo second\n"
                           "while [ ! -e go2 ]; do sleep 0.02; done\n"
                           "echo third\n";
  ::chmod(talker.c_str(), 0755);
  Actions::writeDefinitions(home.path(), R"([{"id":"talker","name":"Talker","project":"","directory":")" +
                                             work.string() + R"(","executable":")" + talker.string() +
                                             R"(","arguments":[]}])");
  OnOnePool r(home.path());
  const std::string id = r.call(r.actions->start("talker", "aaaaaaaa-0000-4000-8000-000000000001")).id;
  ASSERT_TRUE(eventually([&] { return r.output(id) == "first\n"; }, std::chrono::seconds(10)));

  // The blocking pool is held, as by a write that waits for the disk; output past the pause saves.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  asio::post(r.blocking.executor(), [released] { released.wait(); });
  r.clock->advance(3);
  std::ofstream(work / "go").close();
  ASSERT_TRUE(eventually([&] { return r.output(id) == "first\nsecond\n"; }, std::chrono::seconds(10)));
  // That save cannot be written yet; the pipe is read all the same.
  std::ofstream(work / "go2").close();
  bool read = eventually([&] { return r.output(id) == "first\nsecond\nthird\n"; }, std::chrono::seconds(10));
  release.set_value();
  EXPECT_TRUE(read) << r.output(id);

  // The end is written once the held writes are.
  json::Value stored;
  EXPECT_TRUE(eventually(
      [&] {
        stored = json::parse(files::read(home.path() / ".tarnwick" / "action-runs.json").value_or("[]"));
        return stored.size() == 1u && stored[0]["state"] == "succeeded";
      },
      std::chrono::seconds(10)))
      << stored.dump();
  EXPECT_EQ(stored[0]["output"], "first\nsecond\nthird\n");
}

}  // namespace
}  // namespace tarnwick::test
