// The signaling client's two heavy paths against the stand-in on loopback: one build upload streamed
// from disk, and one listen stream flooded with lines. Prints "name value" lines for signaling.sh.
// Usage: bench_signaling_bench <stand-in base> <build file> <envelope base64>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>

#include "ProcStatus.hpp"
#include "base/Actor.hpp"
#include "base/Crypto.hpp"
#include "connect/DeviceIdentity.hpp"
#include "connect/SignalingClient.hpp"

using namespace tarnwick;
using Steady = std::chrono::steady_clock;

namespace {

struct Flood {
  size_t pairs = 0;
  bool inOrder = true;
  std::string error;
};

asio::awaitable<Flood> readFlood(connect::ListenStream stream) {
  Flood out;
  std::string previous;
  try {
    for (;;) {
      auto next = co_await stream.next();
      if (!next) break;
      if (next->first.empty()) continue;  // the marker
      if (!previous.empty() && next->first <= previous) out.inOrder = false;
      previous = next->first;
      ++out.pairs;
    }
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  co_return out;
}

template <class T>
T await(asio::io_context& io, asio::awaitable<T> task) {
  auto f = asio::co_spawn(io, std::move(task), asio::use_future);
  io.restart();
  io.run();
  return f.get();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::string base = argv[1];
  auto key = crypto::p256::PrivateKey::generateCompact();
  auto identity = std::make_shared<const connect::DeviceIdentity>(connect::DeviceIdentity::software(key.scalar()));
  BlockingPool pool(4);
  asio::io_context io;
  connect::SignalingClient client(base, identity, pool.executor());

  long before = bench::statusKiB("VmHWM");
  auto start = Steady::now();
  auto link = await(io, client.uploadBuild(argv[2], "dev.bench", "1", "Bench"));
  auto ms = std::chrono::duration<double, std::milli>(Steady::now() - start).count();
  std::printf("upload_ms %.1f\nupload_rss_growth_kib %ld\nupload_link_ok %d\n", ms, bench::statusKiB("VmHWM") - before,
              link.starts_with("itms-services://") ? 1 : 0);

  // The stand-in answers the next listen with the flood (script set by signaling.sh).
  before = bench::statusKiB("VmHWM");
  start = Steady::now();
  auto flood = await(io, readFlood(client.listen(io.get_executor())));
  ms = std::chrono::duration<double, std::milli>(Steady::now() - start).count();
  std::printf("flood_ms %.1f\nflood_pairs %zu\nflood_in_order %d\nflood_rss_growth_kib %ld\nflood_error %s\n", ms,
              flood.pairs, flood.inOrder ? 1 : 0, bench::statusKiB("VmHWM") - before,
              flood.error.empty() ? "-" : flood.error.c_str());
  return 0;
}
