#pragma once
// Waiting in real time for what another thread or process does.
#include <chrono>
#include <thread>

namespace tarnwick::test {

// Calls `done` until it returns true or `limit` has passed, sleeping `every` between the calls;
// whether it came true. The last call is made once the limit has passed, so a check that holds by
// then counts even when the machine was slow.
template <class Done>
bool eventually(Done&& done, std::chrono::duration<double> limit,
                std::chrono::duration<double> every = std::chrono::milliseconds(10)) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit);
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(every);
  }
}

}  // namespace tarnwick::test
