// The listener scan, five times in a row: prints the median time in ms and how many sockets the
// last scan found. Run through bench/sites.sh.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "platform/Listeners.hpp"

int main() {
  using Steady = std::chrono::steady_clock;
  std::vector<double> times;
  size_t found = 0;
  for (int i = 0; i < 5; ++i) {
    auto start = Steady::now();
    found = tarnwick::platform::Listeners::scan(::getuid()).size();
    times.push_back(std::chrono::duration<double, std::milli>(Steady::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  std::printf("scan_ms %.2f\nscan_found %zu\n", times[2], found);
  return 0;
}
