#pragma once
// Timing of the terminal client's frames for its benchmarks: microseconds since a moment, and the
// median of a number of runs.
#include <algorithm>
#include <chrono>
#include <vector>

namespace tarnwick::bench {

inline double since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t).count();
}

// The median of `rounds` runs of `frame`, in microseconds.
template <class F>
double median(int rounds, F frame) {
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    auto t = std::chrono::steady_clock::now();
    frame();
    times.push_back(since(t));
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace tarnwick::bench
