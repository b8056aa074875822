// Publishing through the service's builds: one publish at a time, and publishes that wait for
// another hold no thread of the blocking pool meanwhile (the pool's other work goes on).
#include <gtest/gtest.h>

#include <asio/thread_pool.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include "base/Actor.hpp"
#include "base/Date.hpp"
#include "core/Config.hpp"
#include "core/Store.hpp"
#include "projects/StoreBuilds.hpp"
#include "support/Await.hpp"
#include "support/Eventually.hpp"
#include "support/TempHome.hpp"

namespace tarnwick::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Whether `file` was there when a job on the pool ran.
asio::awaitable<bool> foundByPoolJob(Executor blocking, fs::path file) {
  auto job = [file] { return fs::exists(file); };
  bool found = co_await offload(blocking, std::move(job));
  co_return found;
}

TEST(StoreBuilds, PublishesWaitingForAnotherLeaveThePoolFree) {
  TempHome home;
  // One thread runs every coroutine, so they start in the order they are handed in; two blocking
  // threads: one for the publish under way, one for the rest.
  asio::thread_pool service(1);
  BlockingPool blocking(2);
  auto store = std::make_shared<Store>(service.get_executor(), home.path());
  auto builds = std::make_shared<StoreBuilds>(store, blocking.executor(), Clock::system());
  Config config;
  config.buildSecret = "0123456789abcdef0123456789abcdef";
  config.publicURL = "https://mac.tail1234.ts.net:8443";
  auto request = [&](const std::string& name, size_t size) {
    home.writeFile("src/" + name + ".ipa", std::string(size, 'b'));
    PublishRequest r;
    r.path = (home.path() / "src" / (name + ".ipa")).string();
    r.name = name;
    r.bundleID = "com.example.app";
    r.version = "1";
    return r;
  };
  auto large = request("Large", 192u << 20);
  auto second = request("Second", 10);
  auto third = request("Third", 10);

  auto first = start(service.get_executor(), builds->publish(large, config));
  // The large one is copying: its staging folder is there.
  auto staging = [&] {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(home.state() / "builds", ec))
      if (entry.path().filename().string().starts_with(".publish-")) return true;
    return false;
  };
  ASSERT_TRUE(eventually(staging, 20s));
  auto waiting1 = start(service.get_executor(), builds->publish(second, config));
  auto waiting2 = start(service.get_executor(), builds->publish(third, config));
  const fs::path placed = home.state() / "builds" / "Large" / "Large.ipa";
  auto other = start(service.get_executor(), foundByPoolJob(blocking.executor(), placed));
  // The pool's other job runs while the large copy goes on, not after the build is in place.
  EXPECT_FALSE(other.get()) << "the other job waited for the publish";

  // All three end, one after the other, each whole.
  auto a = first.get();
  auto b = waiting1.get();
  auto c = waiting2.get();
  EXPECT_EQ(a.title, "Large 1 is ready");
  EXPECT_EQ(b.title, "Second 1 is ready");
  EXPECT_EQ(c.title, "Third 1 is ready");
  EXPECT_EQ(fs::file_size(placed), 192u << 20);
  EXPECT_EQ(home.readFile(".tarnwick/builds/Third/Third.ipa"), std::string(10, 'b'));
}

}  // namespace
}  // namespace tarnwick::test
