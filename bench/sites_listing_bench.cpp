// The cached-listing figure of bench/sites.sh: rounds of 20 requests at once, each on a fresh
// loopback connection, from 20 threads started beforehand (so the client adds no thread start-up and
// no interpreter lock to what is measured), first GET /v1/sites, then GET /v1/health the same way.
// Prints "sites_p99_ms <x>" and "health_p99_ms <y>", plus the medians.
// Usage: bench_sites_listing_bench <port> <token> [rounds (default 50)]
#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackRequest.hpp"

namespace {

using Steady = std::chrono::steady_clock;
constexpr int kAtOnce = 20;

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  size_t at = std::min(values.size() - 1, static_cast<size_t>(static_cast<double>(values.size()) * p / 100));
  return values[at];
}

// The milliseconds of every request of `rounds` rounds of kAtOnce at once; false in `ok` when one
// was not answered with 200.
std::vector<double> rounds(int port, const std::string& token, const std::string& path, int count, bool& ok) {
  std::vector<double> ms(static_cast<size_t>(count) * kAtOnce);
  std::atomic<bool> failed{false};
  std::barrier start(kAtOnce), end(kAtOnce);
  std::vector<std::thread> threads;
  for (int t = 0; t < kAtOnce; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < count; ++r) {
        start.arrive_and_wait();
        auto began = Steady::now();
        auto answer = tarnwick::bench::loopbackRequest(port, "GET", path, "", token);
        ms[static_cast<size_t>(r) * kAtOnce + t] =
            std::chrono::duration<double, std::milli>(Steady::now() - began).count();
        if (answer.status != 200) failed = true;
        // The next round starts once every request of this one is answered.
        end.arrive_and_wait();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  ok = !failed;
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <port> <token> [rounds]\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const std::string token = argv[2];
  const int count = argc > 3 ? std::atoi(argv[3]) : 50;
  bool ok = true;
  // One round first: the listing is cached from then on (a discovery lasts seconds, the cache 10).
  rounds(port, token, "/v1/sites", 1, ok);
  auto sites = rounds(port, token, "/v1/sites", count, ok);
  bool healthOk = true;
  auto health = rounds(port, token, "/v1/health", count, healthOk);
  if (!ok || !healthOk) {
    std::fprintf(stderr, "a request was not answered with 200\n");
    return 1;
  }
  std::printf("sites_p99_ms %.3f\nsites_p50_ms %.3f\nhealth_p99_ms %.3f\nhealth_p50_ms %.3f\n", percentile(sites, 99),
              percentile(sites, 50), percentile(health, 99), percentile(health, 50));
  return 0;
}
