// The CI watcher's figures (bench/ci.sh): one pass over 100 project folders with a gh that takes
// 300 ms a call, against the sum of the same commands run one after another; the latency of answers
// to the watcher during that pass; and a save of 100,000 run states against `dd conv=fsync` of its
// size.
// Usage: bench_ci_bench <empty folder> [save]
#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/Files.hpp"
#include "base/Json.hpp"
#include "base/Process.hpp"
#include "chats/Sessions.hpp"
#include "core/Store.hpp"
#include "projects/CIWatch.hpp"

namespace fs = std::filesystem;
using namespace tarnwick;

namespace {

using Seconds = std::chrono::duration<double>;

double since(std::chrono::steady_clock::time_point start) {
  return Seconds(std::chrono::steady_clock::now() - start).count();
}

void mustRun(const std::string& program, const std::vector<std::string>& args, const std::string& folder) {
  process::Options options;
  options.cwd = folder;
  auto ran = process::run(program, args, options);
  if (ran.status != 0) {
    std::fprintf(stderr, "%s failed: %s\n", program.c_str(), ran.output.c_str());
    std::exit(1);
  }
}

template <class T>
T wait(asio::thread_pool& pool, asio::awaitable<T> task) {
  std::promise<T> done;
  auto future = done.get_future();
  asio::co_spawn(pool.get_executor(), std::move(task), [&done](std::exception_ptr e, T value) {
    if (e)
      done.set_exception(e);
    else
      done.set_value(std::move(value));
  });
  return future.get();
}

void waitVoid(asio::thread_pool& pool, asio::awaitable<void> task) {
  std::promise<void> done;
  auto future = done.get_future();
  asio::co_spawn(pool.get_executor(), std::move(task), [&done](std::exception_ptr e) {
    if (e)
      done.set_exception(e);
    else
      done.set_value();
  });
  future.get();
}

// A save of 100,000 states as the watcher makes it (CIWatch::store: encoded on the caller's thread,
// written on a serial executor of a blocking pool while encoded), against dd conv=fsync of its size.
// Read five times in turns, each writing over the last one's file as the service does (dd's copy
// too), and the median taken: on a shared disk one reading of either swings by several times. The
// encoding alone is timed after each dd, for the record.
void saveFigures(const fs::path& home) {
  // Sighted over a thousand passes, each dating its runs alike.
  CIWatch::Seen seen;
  const Date first = Clock::system()->now();
  for (int i = 0; i < 100000; ++i) {
    std::string key = std::to_string(9000000000LL + i);
    seen.states[key] = i % 3 ? "success" : "failure";
    seen.seen[key] = first.addingSeconds(-120.0 * (i / 100));
  }
  const fs::path file = home / ".tarnwick" / "ci-seen-bench.json";
  fs::create_directories(file.parent_path());
  size_t size = CIWatch::encode(seen).size();
  files::atomicWrite(home / "zeros-source", std::string(size, '0'), 0600);
  asio::thread_pool caller(1);
  asio::thread_pool blocking(1);
  auto writes = asio::make_strand(blocking.get_executor());
  std::vector<double> saves, encodings, dds, ratios;
  for (int reading = 0; reading < 5; ++reading) {
    auto started = std::chrono::steady_clock::now();
    waitVoid(caller, CIWatch::store(seen, file, writes));
    saves.push_back(since(started));
    started = std::chrono::steady_clock::now();
    mustRun("/usr/bin/dd",
            {"if=" + (home / "zeros-source").string(), "of=" + (home / "dd-copy").string(), "bs=1M", "conv=fsync",
             "status=none"},
            home.string());
    dds.push_back(since(started));
    ratios.push_back(saves.back() / dds.back());
    started = std::chrono::steady_clock::now();
    if (CIWatch::encode(seen).size() != size) std::fprintf(stderr, "warning: the encoding changed size\n");
    encodings.push_back(since(started));
    std::printf("  save %.3f s, dd conv=fsync %.3f s: %.2fx (encoding alone %.3f s)\n", saves.back(), dds.back(),
                ratios.back(), encodings.back());
  }
  auto median = [](std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
  };
  std::printf(
      "save of 100,000 states (%zu bytes): median %.3f s (encoding alone %.3f s); dd conv=fsync: median %.3f s; "
      "median ratio %.2fx (target: at most 2x)\n",
      size, median(saves), median(encodings), median(dds), median(ratios));
  if (!fs::exists(file) || fs::file_size(file) != size) std::fprintf(stderr, "warning: the saved file is not whole\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_ci_bench <empty folder> [save]\n");
    return 2;
  }
  const fs::path home = fs::absolute(argv[1]);
  ::setenv("HOME", home.c_str(), 1);
  // "save": the save's figure alone.
  if (argc > 2 && std::string(argv[2]) == "save") {
    saveFigures(home);
    return 0;
  }
  const fs::path bin = home / "bin";
  fs::create_directories(bin);
  // gh at 300 ms a call: a run list of one failed run, or the sign-in answer.
  files::atomicWrite(bin / "gh",
                     "#!/bin/sh\nsleep 0.3\n"
                     "case \"$1\" in auth) echo 'Logged in';; *) echo "
                     "'[{\"status\":\"completed\",\"conclusion\":\"failure\",\"name\":\"T\",\"url\":\"u\","
                     "\"headSha\":\"a\",\"databaseId\":1}]';; esac\n",
                     0755);

  fs::create_directories(home / ".claude" / "projects" / "-bench");
  constexpr int kFolders = 100;
  const std::string now = Clock::system()->now().addingSeconds(-60).iso();
  for (int i = 0; i < kFolders; ++i) {
    fs::path folder = home / "work" / ("p" + std::to_string(i));
    fs::create_directories(folder);
    mustRun("/usr/bin/git", {"init", "-q", "-b", "main"}, folder.string());
    std::string id = "b3c0ffee-0000-4000-8000-" + std::string(12 - std::to_string(i).size(), '0') + std::to_string(i);
    json::Value line = {{"type", "user"},
                        {"cwd", folder.string()},
                        {"sessionId", id},
                        {"timestamp", now},
                        {"message", {{"role", "user"}, {"content", "bench"}}}};
    files::atomicWrite(home / ".claude" / "projects" / "-bench" / (id + ".jsonl"), json::encode(line) + "\n");
  }

  // The same commands back to back, as the sum the pass is held to.
  auto started = std::chrono::steady_clock::now();
  mustRun((bin / "gh").string(), {"auth", "status"}, home.string());
  for (int i = 0; i < kFolders; ++i) {
    std::string folder = (home / "work" / ("p" + std::to_string(i))).string();
    mustRun("/usr/bin/git", {"branch", "--show-current"}, folder);
    mustRun(
        (bin / "gh").string(),
        {"run", "list", "--branch", "main", "--limit", "1", "--json", "status,conclusion,name,url,headSha,databaseId"},
        folder);
  }
  const double sum = since(started);

  asio::thread_pool pool(16);
  asio::thread_pool blocking(8);
  auto store = std::make_shared<Store>(pool.get_executor(), home);
  auto sessions = std::make_shared<Sessions>(pool.get_executor(), home, 0);
  CIWatch::Options options;
  auto environment = process::currentEnvironment();
  environment["PATH"] = bin.string() + ":/usr/bin:/bin";
  options.environment = environment;
  auto watch = std::make_shared<CIWatch>(pool.get_executor(), blocking.get_executor(), sessions, sessions, store,
                                         nullptr, home, Clock::system(), options);
  // Warm the chat listing once, as a service's first request would.
  auto listed = wait(pool, sessions->list(86400, Clock::system()->now(), 1000, false));
  if (listed.size() != kFolders) std::fprintf(stderr, "warning: %zu chats listed\n", listed.size());

  std::atomic<bool> done{false};
  started = std::chrono::steady_clock::now();
  std::thread passing([&] {
    waitVoid(pool, watch->poll(Clock::system()->now()));
    done = true;
  });
  std::vector<double> answers;
  while (!done) {
    auto asked = std::chrono::steady_clock::now();
    waitVoid(pool, watch->handleAnswer("not-an-offer", "Ask Claude to fix it"));
    answers.push_back(since(asked) * 1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  passing.join();
  const double pass = since(started);
  std::sort(answers.begin(), answers.end());
  double p99 = answers.empty() ? 0 : answers[std::min(answers.size() - 1, answers.size() * 99 / 100)];
  std::printf("pass over %d folders: %.2f s; the same commands back to back: %.2f s = %.2fx (target: at most 1.2x)\n",
              kFolders, pass, sum, pass / sum);
  std::printf("answers during the pass: %zu, p99 %.2f ms (target: under 50 ms)\n", answers.size(), p99);

  saveFigures(home);
  watch.reset();
  sessions.reset();
  store.reset();
  pool.join();
  blocking.join();
  return 0;
}
