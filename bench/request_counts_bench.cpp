// The processor guard's request counts under a flood of distinct paths (counting comes before
// authentication, so anyone can send them).
//
//   request_counts_bench   counts a million distinct paths from four threads into one sample, then
//                          takes it; prints the keys taken (target: at most 2,049) and the growth of
//                          the resident set over the flood (target: at most 2 MiB)
#include <malloc.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "ProcStatus.hpp"
#include "core/CPUGuardCounts.hpp"

int main() {
  tarnwick::CPUGuardCounts counts;
  // Warm the allocator and the shards with a sample of the same shape first.
  for (int i = 0; i < 10'000; ++i) counts.count("/warm/" + std::to_string(i) + "x");
  counts.take();
  ::malloc_trim(0);
  const long before = tarnwick::bench::statusKiB("VmRSS");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t, &counts] {
      for (int i = 0; i < 250'000; ++i) counts.count("/v1/p" + std::to_string(t) + "x" + std::to_string(i) + "/wait");
    });
  for (auto& t : threads) t.join();
  const long after = tarnwick::bench::statusKiB("VmRSS");
  auto taken = counts.take();
  long long total = 0;
  for (const auto& [key, n] : taken) total += n;
  std::printf("keys %zu (requests %lld), RSS growth %.2f MiB\n", taken.size(), total, (after - before) / 1024.0);
  return 0;
}
