// The away guard's step on the live reading (the sampled idle time, the sampled LockedHint of the
// session, the power supplies and the lid, the own input): MacGuard.tick with the guard armed, timed one
// at a time on a private context. Prints the p50 and p99 in milliseconds.
// Usage: bench_key_shield_tick_bench <home> <rounds>
#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "core/FileSeal.hpp"
#include "platform/IdleTime.hpp"
#include "platform/Keychain.hpp"
#include "remote/MacGuard.hpp"
#include "remote/OwnInput.hpp"
#include "remote/Preferences.hpp"

using namespace tarnwick;

namespace {

asio::awaitable<void> nothing(CreateRequest) { co_return; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <home> <rounds>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path home = argv[1];
  const int rounds = std::atoi(argv[2]);
  FileSeal::setKeyProvider(
      FileSeal::keychainProvider(platform::Keychain::fileStore(home / ".local" / "share" / "tarnwick")));
  auto preferences = std::make_shared<remote::Preferences>(home);
  preferences->update([](remote::Preferences::Values& v) { v.guardOn = true; });
  auto idle = std::make_shared<platform::IdleSampler>();
  idle->sample();
  auto own = std::make_shared<remote::OwnInput>();
  // Sampled as the service samples it, once a second on a loop of its own.
  auto locked = std::make_shared<remote::SessionLockFlag>();
  locked->sample();
  asio::io_context io;
  asio::thread_pool blocking(2);
  remote::MacGuard guard(io.get_executor(), blocking.get_executor(), preferences, nothing,
                         remote::MacGuard::reading(idle, own, locked));
  auto tick = [&](Date now) {
    asio::co_spawn(io, guard.tick(now), asio::detached);
    io.restart();
    io.run();
  };
  Date now = Clock::system()->now();
  // Armed: the first tick arms, the next ones past 20 s compare.
  tick(now);
  now = now.addingSeconds(30);
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    now = now.addingSeconds(4);
    auto start = std::chrono::steady_clock::now();
    tick(now);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))]; };
  std::printf("MacGuard.tick on the live reading: p50 %.3f ms, p99 %.3f ms (%d ticks)\n", at(0.5), at(0.99), rounds);
  // Beside it, what the once-a-second sample of the session's flag costs its own loop.
  ms.clear();
  for (int i = 0; i < std::min(rounds, 200); ++i) {
    auto start = std::chrono::steady_clock::now();
    locked->sample();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("the session flag's sample (off the pump): p50 %.3f ms, p99 %.3f ms (%zu samples)\n", at(0.5), at(0.99),
              ms.size());
  blocking.join();
  return 0;
}
