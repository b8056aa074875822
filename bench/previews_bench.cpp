// One headless run whose program prints a recorded Claude Code stream-json output (a file), through
// the real launch, output reader and preview posts to the chat service's strand. Prints the rate, the
// cost per byte, the previews the service took and the memory above what the process held before.
#include <sys/stat.h>
#include <unistd.h>

#include <asio/thread_pool.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "ProcStatus.hpp"
#include "base/Files.hpp"
#include "chats/Sessions.hpp"

using namespace tarnwick;
using bench::statusKiB;
namespace fs = std::filesystem;

namespace {

template <class T>
T wait(asio::thread_pool& pool, asio::awaitable<T> task) {
  std::promise<T> done;
  auto result = done.get_future();
  asio::co_spawn(pool, std::move(task), [&done](std::exception_ptr e, T value) {
    if (e)
      done.set_exception(e);
    else
      done.set_value(std::move(value));
  });
  return result.get();
}

void wait(asio::thread_pool& pool, asio::awaitable<void> task) {
  std::promise<void> done;
  auto result = done.get_future();
  asio::co_spawn(pool, std::move(task), [&done](std::exception_ptr e) {
    if (e)
      done.set_exception(e);
    else
      done.set_value();
  });
  result.get();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <stream-json output>\n", argv[0]);
    return 2;
  }
  const fs::path output = fs::absolute(argv[1]);
  char pattern[] = "/tmp/tarnwick-previews-XXXXXX";
  const fs::path home = ::mkdtemp(pattern);
  fs::create_directories(home / ".local" / "bin");
  files::atomicWrite(home / ".local" / "bin" / "claude", "#!/bin/sh\nexec /bin/cat '" + output.string() + "'\n", 0755);
  fs::create_directories(home / "work");

  asio::thread_pool pool(4);
  auto sessions = std::make_shared<Sessions>(pool.get_executor(), home, 0);
  Sessions::Launch request;
  request.agent = Agent::claude;
  request.key = "claude|bench";
  request.message = "go";
  request.cwd = (home / "work").string();
  request.receipt = "bench";
  request.receiptURL = home / ".tarnwick" / "chat-receipts" / "bench.json";
  request.fingerprint = "bench";

  const long before = statusKiB("VmRSS");
  auto start = std::chrono::steady_clock::now();
  wait(pool, sessions->launch(request));
  // The reader's time: from the running program to the run's end (the launch's own file writes and
  // process start are shown apart).
  auto launched = std::chrono::steady_clock::now();
  while (wait(pool, sessions->running("claude|bench"))) std::this_thread::sleep_for(std::chrono::microseconds(200));
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - launched).count();
  double launching = std::chrono::duration<double>(launched - start).count();
  const long peak = statusKiB("VmHWM");
  auto preview = wait(pool, sessions->preview(Agent::claude, "bench"));
  const double bytes = static_cast<double>(fs::file_size(output));
  size_t text = 0;
  if (preview)
    for (const auto& r : preview->replies) text += r.text.size();
  std::printf(
      "tarnwick reader: %.1f MiB/s, %.1f ns/byte (%.3f s for %.1f MiB), %lld previews, %zu bytes of reply, "
      "peak RSS +%.1f MiB; the launch took %.1f ms\n",
      bytes / (1 << 20) / seconds, seconds * 1e9 / bytes, seconds, bytes / (1 << 20),
      static_cast<long long>(preview ? preview->revision : 0), text, static_cast<double>(peak - before) / 1024,
      launching * 1000);
  sessions.reset();
  pool.join();
  fs::remove_all(home);
  return 0;
}
