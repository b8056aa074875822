// Push figures: deliveries per second to 50 registered devices through transports of a fixed latency,
// on the Apple road (bearer token, standard payload) and on the relay road (one seal per device). At
// most four sends run at once, so the ceiling is 4 / latency; the figure shows how close the pump and
// its bookkeeping (store checks, removal checks, sealing) come to it.
// Usage: bench_push_bench [latency in ms, default 5] [items, default 20]; run through bench/push.sh.
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/Base64.hpp"
#include "base/Process.hpp"
#include "base/Uuid.hpp"
#include "core/Store.hpp"
#include "push/PushService.hpp"

using namespace tarnwick;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

namespace {

constexpr int kDevices = 50;

// Counts finished sends and lets the bench wait for a number of them.
struct Tally {
  std::mutex mu;
  std::condition_variable cv;
  long done = 0;
  void add() {
    std::lock_guard lock(mu);
    ++done;
    cv.notify_all();
  }
  void waitFor(long n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done >= n; });
  }
};

asio::awaitable<void> pause(std::chrono::microseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

class SlowApple final : public APNSTransport {
 public:
  SlowApple(std::chrono::microseconds d, Tally& t) : delay_(d), tally_(t) {}
  asio::awaitable<APNSResponse> send(PushRequest) override {
    co_await pause(delay_);
    tally_.add();
    co_return APNSResponse{200, {}};
  }

 private:
  std::chrono::microseconds delay_;
  Tally& tally_;
};

class SlowRelay final : public RelayPushTransport {
 public:
  SlowRelay(std::chrono::microseconds d, Tally& t) : delay_(d), tally_(t) {}
  asio::awaitable<int> send(PushRequest) override {
    co_await pause(delay_);
    tally_.add();
    co_return 202;
  }

 private:
  std::chrono::microseconds delay_;
  Tally& tally_;
};

double run(bool relay, std::chrono::microseconds latency, int items) {
  std::string tmpl = (fs::temp_directory_path() / "tarnwick-push-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
  const fs::path home = tmpl;
  fs::create_directories(home / ".tarnwick");
  process::run("/usr/bin/openssl", {"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
                                    (home / ".tarnwick/apns.p8").string()});

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });

  Tally tally;
  PushSettings settings;
  auto store = std::make_shared<Store>(io.get_executor(), home, StoreOptions{.relayOrigin = settings.relayOrigin});
  auto push = std::make_shared<PushService>(
      io.get_executor(), APNSConfig{"~/.tarnwick/apns.p8", "KEY", "TEAM", "dev.mirrow.app"}, home, store,
      std::make_shared<SlowApple>(latency, tally), std::make_shared<SlowRelay>(latency, tally),
      [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }, Clock::system(), settings);

  auto sync = [&](auto a) { return asio::co_spawn(io, std::move(a), asio::use_future).get(); };
  const Date now = Clock::system()->now();
  for (int i = 0; i < kDevices; ++i) {
    char token[65];
    std::snprintf(token, sizeof token, "%064x", i + 1);
    std::optional<RelayRegistration> reg;
    if (relay)
      reg = RelayRegistration{settings.relayOrigin,       uuid::make(), std::string(64, 'a'),
                              now.floorSeconds() + 86400, uuid::make(), base64::encode(std::string(32, 'k'))};
    sync(store->registerDevice(token, "Phone", false, now, std::nullopt, reg));
  }
  std::vector<Item> made;
  for (int i = 0; i < items; ++i)
    made.push_back(
        sync(store->create(CreateRequest::make("Ship build " + std::to_string(i) + "?", std::string(400, 'd'),
                                               std::nullopt, From{Agent::claude, "Claude", "web", std::nullopt}),
                           Item::Kind::ask, now)));

  auto start = Steady::now();
  for (const Item& item : made) sync(push->enqueue(item, false));
  tally.waitFor(static_cast<long>(items) * kDevices);
  double seconds = std::chrono::duration<double>(Steady::now() - start).count();

  push.reset();
  store.reset();
  work.reset();
  for (auto& t : threads) t.join();
  fs::remove_all(home);
  return static_cast<double>(items) * kDevices / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const double latencyMs = argc > 1 ? std::atof(argv[1]) : 5;
  const int items = argc > 2 ? std::atoi(argv[2]) : 20;
  const auto latency = std::chrono::microseconds(static_cast<long>(latencyMs * 1000));
  const double ceiling = static_cast<double>(PushService::kMaxActive) / (latencyMs / 1000);
  std::printf("devices: %d, items: %d, transport latency: %.1f ms, ceiling: %.0f deliveries/s\n", kDevices, items,
              latencyMs, ceiling);
  for (bool relay : {false, true}) {
    double rate = run(relay, latency, items);
    std::printf("%-14s %8.0f deliveries/s  (%.0f%% of the ceiling)\n", relay ? "relay road:" : "Apple road:", rate,
                100 * rate / ceiling);
  }
}
