// Team-run file figures: one run's update with 200 runs of 600 messages stored (every change writes
// vesk.json), loading that file, and the project guess over 1,000 chats and 500 home folders.
// Modes, each in its own process so the memory figure is the load's alone:
//   write <home>   writes <home>/.tarnwick/vesk.json and prints its size in bytes
//   load <home>    loads it five times; the median time and the resident memory after the first
//   update <home>  20 updates of one run; their median and 95th percentile
//   guess <home>   1,000 chat rows with long titles and 500 folders in <home>; the guess's median
// Run through bench/vesk_files.sh, which sets these beside dd and jq.
#include <algorithm>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "ProcStatus.hpp"
#include "base/Files.hpp"
#include "base/Json.hpp"
#include "teams/Vesk.hpp"
#include "teams/VeskGuess.hpp"

using namespace tarnwick;
using Steady = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr int kRuns = 200;
constexpr int kMessages = 600;

double ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double quantile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

std::string runId(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08d-0000-4000-8000-000000000000", n);
  return buf;
}

VeskMessage message(int n, Date at) {
  VeskMessage m;
  m.id = runId(n) + "-m";
  m.at = at;
  m.from = n % 3 == 0 ? "you" : "t" + std::to_string(n % 4);
  m.agent = n % 2 ? Agent::codex : Agent::claude;
  m.kind = "text";
  m.text =
      "Progress on the importer: the retry path now resumes from the last committed batch (" + std::to_string(n) + ").";
  return m;
}

VeskRun run(int n) {
  VeskRun r;
  r.id = runId(n);
  r.goal = "Make the importer resume after a crash, run " + std::to_string(n);
  r.project = "~/code/importer";
  r.head = Agent::claude;
  r.arms = {Agent::codex};
  r.status = "running";
  r.createdAt = Date::fromSeconds(1'800'000'000 + n);
  r.updatedAt = r.createdAt;
  for (int t = 0; t < 4; ++t) {
    VeskTask task;
    task.id = "t" + std::to_string(t + 1);
    task.title = "Task " + std::to_string(t + 1);
    task.agent = t % 2 ? Agent::codex : Agent::claude;
    task.status = "working";
    task.brief = "Make one part of the importer resume where it stopped.";
    r.tasks.push_back(std::move(task));
  }
  for (int m = 0; m < kMessages; ++m) r.messages.push_back(message(m, r.createdAt));
  return r;
}

std::shared_ptr<Vesk> open(asio::io_context& io, const fs::path& home) {
  return std::make_shared<Vesk>(io.get_executor(), io.get_executor(), nullptr, nullptr, home, Clock::system(),
                                Vesk::Functions{});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s write|load|update|guess <home>\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const fs::path home = argv[2];
  asio::io_context io;
  if (mode == "write") {
    Vesk::Runs runs;
    for (int n = 0; n < kRuns; ++n) runs.emplace(runId(n), run(n));
    files::ensureFolder(home / ".tarnwick");
    std::string bytes = json::encode(runs);
    files::atomicWrite(home / ".tarnwick" / "vesk.json", bytes, 0600);
    std::printf("%zu\n", bytes.size());
  } else if (mode == "load") {
    std::vector<double> times;
    long rss = 0;
    for (int i = 0; i < 5; ++i) {
      auto s = Steady::now();
      auto vesk = open(io, home);
      times.push_back(ms(Steady::now() - s));
      if (vesk->runs().size() != kRuns) return 1;
      if (i == 0) rss = bench::statusKiB("VmRSS");
    }
    std::printf("load_ms %.2f\nrss_kib %ld\n", quantile(times, 0.5), rss);
  } else if (mode == "update") {
    auto vesk = open(io, home);
    VeskRun one = vesk->runs().at(runId(kRuns / 2));
    std::vector<double> times;
    for (int i = 0; i < 20; ++i) {
      one.messages.push_back(message(kMessages + i, Clock::system()->now()));
      auto s = Steady::now();
      vesk->update(one);
      times.push_back(ms(Steady::now() - s));
    }
    std::printf("update_p50_ms %.2f\nupdate_p95_ms %.2f\n", quantile(times, 0.5), quantile(times, 0.95));
  } else if (mode == "guess") {
    std::vector<SessionSummary> chats;
    const Date now = Clock::system()->now();
    for (int i = 0; i < 500; ++i) fs::create_directories(home / ("export-tools-" + std::to_string(i)));
    for (int i = 0; i < 1000; ++i) {
      SessionSummary s;
      s.id = runId(i);
      s.path = "~/export-tools-" + std::to_string(i % 500);
      s.title = "Look into why the nightly export of project " + std::to_string(i) +
                " stalls on large customer accounts and propose a fix with tests and a migration";
      s.updatedAt = now.addingSeconds(-i * 3600.0);
      chats.push_back(std::move(s));
    }
    std::vector<double> times;
    for (int i = 0; i < 10; ++i) {
      auto s = Steady::now();
      auto found =
          VeskGuess::project("Make the nightly export faster for large accounts, with a migration", chats, home, now);
      times.push_back(ms(Steady::now() - s));
      if (!found) return 1;
    }
    std::printf("guess_p50_ms %.2f\n", quantile(times, 0.5));
  } else {
    return 2;
  }
  return 0;
}
