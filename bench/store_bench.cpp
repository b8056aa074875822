// Store figures: create and answer latency with a full inbox of large items (every change rewrites
// items.json and flushes the log), and the memory and wake-up latency of many concurrent waits.
// Prints one line per figure; run through bench/store.sh.
#include <malloc.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/Files.hpp"
#include "base/Uuid.hpp"
#include "core/FileSeal.hpp"
#include "core/Store.hpp"

using namespace tarnwick;
using Clock_ = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

double ms(Clock_::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Bytes the allocator has handed out and not taken back (RSS keeps freed pages).
size_t heapBytes() { return mallinfo2().uordblks; }

long rssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

void report(const char* what, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  auto q = [&](double p) { return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))]; };
  std::printf("%-44s n=%-4zu p50=%8.2f ms  p95=%8.2f ms  max=%8.2f ms\n", what, v.size(), q(0.5), q(0.95), v.back());
}

struct Bench {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::thread> threads;
  fs::path home;

  Bench() {
    std::string tmpl = (fs::temp_directory_path() / "tarnwick-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    home = tmpl;
    setenv("HOME", home.c_str(), 1);
    for (int i = 0; i < 4; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~Bench() {
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
    fs::remove_all(home);
  }
  template <class T>
  T run(asio::awaitable<T> op) {
    return asio::co_spawn(io, std::move(op), asio::use_future).get();
  }
};

CreateRequest ask(std::string detail) {
  CreateRequest r;
  r.title = "Deploy the site?";
  r.detail = std::move(detail);
  r.from = From{Agent::claude, "Claude", "site", std::nullopt};
  return r;
}

void createAndAnswer() {
  Bench b;
  fs::path dir = b.home / ".tarnwick";
  files::ensureFolder(dir);
  // A full inbox of 500 waiting asks with 64 KiB details, written as the store would have.
  std::vector<Item> items;
  std::string detail(64 * 1024, 'd');
  Date now = Clock::system()->now().floored();
  for (int i = 0; i < 500; ++i) {
    Item it;
    it.id = uuid::make();
    it.title = "Deploy the site?";
    it.detail = detail;
    it.options = std::vector<std::string>{"Yes", "No"};
    it.from = From{Agent::claude, "Claude", "site", std::nullopt};
    it.createdAt = now;
    it.expiresAt = now.addingSeconds(3600);
    items.push_back(std::move(it));
  }
  // Where a change's time goes: encoding the whole list, and the durable replace of the file.
  std::vector<double> encodes, writes;
  std::string bytes;
  for (int i = 0; i < 5; ++i) {
    auto s = Clock_::now();
    bytes = json::encode(items);
    encodes.push_back(ms(Clock_::now() - s));
    s = Clock_::now();
    files::atomicWrite(dir / "items.json", bytes);
    writes.push_back(ms(Clock_::now() - s));
  }
  std::printf("items.json with 500 items of 64 KiB: %.1f MiB\n", static_cast<double>(bytes.size()) / (1 << 20));
  report("  of which: encoding the list", encodes);
  report("  of which: atomic replace with fsync", writes);

  auto t0 = Clock_::now();
  Store store(b.io.get_executor(), b.home);
  std::printf("%-44s %8.2f ms\n", "opening the store", ms(Clock_::now() - t0));

  std::vector<double> creates, answers, reads;
  std::vector<std::string> ids;
  for (int i = 0; i < 20; ++i) {
    auto s = Clock_::now();
    Item it = b.run(store.create(ask(detail), Item::Kind::ask, Clock::system()->now()));
    creates.push_back(ms(Clock_::now() - s));
    ids.push_back(it.id);
  }
  for (const auto& id : ids) {
    auto s = Clock_::now();
    b.run(store.answer(id, "Yes", Clock::system()->now()));
    answers.push_back(ms(Clock_::now() - s));
  }
  for (int i = 0; i < 20; ++i) {
    auto s = Clock_::now();
    b.run(store.list(500));
    reads.push_back(ms(Clock_::now() - s));
  }
  report("create, 500 items of 64 KiB", creates);
  report("answer, 500 items of 64 KiB", answers);
  report("list(500), 500 items of 64 KiB", reads);
  std::printf("%-44s %8ld KiB\n", "resident memory after these", rssKiB());
}

void waiters() {
  Bench b;
  Store store(b.io.get_executor(), b.home);
  std::vector<std::string> ids;
  for (int i = 0; i < 1000; ++i) {
    CreateRequest r = ask("short");
    r.timeoutSec = 3600;
    ids.push_back(b.run(store.create(std::move(r), Item::Kind::ask, Clock::system()->now())).id);
  }
  // The store keeps at most 500 items: waiters on the 500 newest plus 500 more on one of them.
  std::vector<std::string> kept(ids.end() - 500, ids.end());
  size_t before = heapBytes();

  std::vector<std::atomic<int64_t>> doneAt(1000);
  for (auto& d : doneAt) d = 0;
  std::vector<std::future<Item>> pending;
  auto watch = [&](std::string id, size_t slot) {
    asio::co_spawn(b.io, store.wait(std::move(id), 120),
                   [&, slot](std::exception_ptr, Item) { doneAt[slot] = Clock_::now().time_since_epoch().count(); });
  };
  for (size_t i = 0; i < 500; ++i) watch(kept[i], i);
  for (size_t i = 500; i < 1000; ++i) watch(kept[0], i);
  // Let every wait reach its sleep.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  size_t after = heapBytes();
  std::printf("%-44s %8.1f KiB (%.2f KiB each)\n", "heap held by 1,000 pending waits",
              static_cast<double>(after - before) / 1024, static_cast<double>(after - before) / 1024 / 1000);

  // From the start of the answer (which flushes the log and items.json) to the waiter's resumption,
  // beside the answer call alone.
  std::vector<double> wakes, calls;
  for (size_t i = 1; i < 21; ++i) {
    auto s = Clock_::now();
    b.run(store.answer(kept[i], "Yes", Clock::system()->now()));
    calls.push_back(ms(Clock_::now() - s));
    while (doneAt[i] == 0) std::this_thread::yield();
    wakes.push_back(ms(Clock_::duration(doneAt[i].load()) - s.time_since_epoch()));
  }
  report("answer call, 500 small items", calls);
  report("answer start to wake, one of 1,000 waits", wakes);

  auto s = Clock_::now();
  b.run(store.answer(kept[0], "Yes", Clock::system()->now()));
  for (size_t i = 500; i < 1000; ++i)
    while (doneAt[i] == 0) std::this_thread::yield();
  while (doneAt[0] == 0) std::this_thread::yield();
  int64_t last = 0;
  for (size_t i = 500; i < 1000; ++i) last = std::max(last, doneAt[i].load());
  std::printf("%-44s %8.2f ms\n", "answer to wake, 501 waits on one item (last)",
              ms(Clock_::duration(last) - s.time_since_epoch()));

  // Release the rest so the store can go.
  for (size_t i = 21; i < 500; ++i) b.run(store.answer(kept[i], "No", Clock::system()->now()));
  for (size_t i = 0; i < 500; ++i)
    while (doneAt[i] == 0) std::this_thread::yield();
}

}  // namespace

int main() {
  // A fixed seal key keeps the benchmark away from the desktop keychain.
  FileSeal::setKeyProvider([] { return std::optional<FileSeal::Key>(FileSeal::Key{std::string(32, 'k'), false}); });
  waiters();
  createAndAnswer();
  return 0;
}
