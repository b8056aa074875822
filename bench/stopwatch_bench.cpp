// The stop watcher's passes.
//
//   stopwatch_bench steady <folder>   writes 50,000 Claude logs (500 project folders, each log with a
//                                     sub-agent folder beside it) and 10,000 Codex rollout logs, all
//                                     changed a minute ago, lets a first pass take their ends, then
//                                     times steady passes (nothing grew) against
//                                     `find <roots> -name '*.jsonl' -mmin -10` over the same trees
//                                     (target: at most 1.5 times find's time)
//   stopwatch_bench growth <folder>   appends 4 MiB of Claude Code lines (about 20,000, a few of them
//                                     API errors) to a watched log and times the pass that reads them
//                                     against `jq -c .type` over the same bytes (target: at least
//                                     jq's rate)
#include <sys/stat.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "SeededUuid.hpp"
#include "accounts/StopWatcher.hpp"
#include "base/Process.hpp"
#include "chats/WatchedLogs.hpp"

using namespace tarnwick;
namespace fs = std::filesystem;

namespace {

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string line(std::mt19937_64& rng, const std::string& session, int n) {
  static const std::string text(600, 'w');
  const int kind = static_cast<int>(rng() % 100);
  if (n % 2000 == 1999)
    return R"({"type":"assistant","isApiErrorMessage":true,"isSidechain":false,"cwd":"/home/dev/shop","sessionId":")" +
           session +
           R"(","message":{"role":"assistant","content":[{"type":"text","text":"API Error: 529 Overloaded"}]}})" + "\n";
  if (kind < 10)
    return R"({"type":"system","subtype":"compact_boundary","cwd":"/home/dev/shop","sessionId":")" + session + R"("})" +
           "\n";
  return R"({"parentUuid":")" + bench::seededUuid(rng) +
         R"(","isSidechain":false,"userType":"external","cwd":"/home/dev/shop","sessionId":")" + session +
         R"(","version":"2.0.1","type":")" + (kind < 50 ? "user" : "assistant") +
         R"(","message":{"role":"assistant","content":[{"type":"text","text":")" + text.substr(0, rng() % 300) +
         R"("}]},"uuid":")" + bench::seededUuid(rng) + R"(","timestamp":"2026-03-10T13:00:00.000Z"})" + "\n";
}

struct Watch {
  explicit Watch(const fs::path& home) {
    StopWatcher::Options options;
    options.started = Date::fromSeconds(0);  // every log counts as older than the service
    StopWatcher::Report report = [](CreateRequest) -> asio::awaitable<void> { co_return; };
    watcher = std::make_unique<StopWatcher>(
        io.get_executor(), home, [] { return std::optional<double>(); }, nullptr, report,
        std::make_shared<WatchedLogs>(home), options);
  }
  size_t pass() {
    size_t n = 0;
    asio::co_spawn(io, watcher->scan(Clock::system()->now()),
                   [&](std::exception_ptr, std::vector<CreateRequest> r) { n = r.size(); });
    io.restart();
    io.run();
    return n;
  }
  asio::io_context io;
  std::unique_ptr<StopWatcher> watcher;
};

int steady(const fs::path& home) {
  std::mt19937_64 rng(11);
  const std::string head = R"({"type":"user","cwd":"/home/dev/shop","message":{"content":"hi"}})"
                           "\n";
  for (int p = 0; p < 500; ++p) {
    fs::path project = home / ".claude/projects" / ("-home-dev-p" + std::to_string(p));
    fs::create_directories(project);
    for (int i = 0; i < 100; ++i) {
      std::string id = bench::seededUuid(rng);
      std::ofstream(project / (id + ".jsonl")) << head;
      if (i % 10 == 0) {
        fs::create_directories(project / id / "subagents");
        std::ofstream(project / id / "subagents" / ("agent-" + id + ".jsonl")) << head;
      }
    }
  }
  for (int d = 0; d < 100; ++d) {
    fs::path day = home / ".codex/sessions/2026/12" / std::to_string(d);
    fs::create_directories(day);
    for (int i = 0; i < 100; ++i)
      std::ofstream(day / ("rollout-2026-12-16T10-00-00-" + bench::seededUuid(rng) + ".jsonl"))
          << R"({"type":"session_meta","payload":{"cwd":"/home/dev/engine"}})"
          << "\n";
  }
  Watch watch(home);
  watch.pass();  // takes every log's end (and each Codex log's folder)
  std::vector<double> ours, finds;
  const std::string claude = (home / ".claude/projects").string(), codex = (home / ".codex/sessions").string();
  for (int i = 0; i < 7; ++i) {
    auto t = std::chrono::steady_clock::now();
    watch.pass();
    ours.push_back(seconds(t));
    t = std::chrono::steady_clock::now();
    auto found = process::run("/usr/bin/find", {claude, codex, "-name", "*.jsonl", "-mmin", "-10"}, {.timeout = 120});
    finds.push_back(seconds(t));
    if (found.status != 0) {
      std::fprintf(stderr, "find failed: %s\n", found.output.c_str());
      return 1;
    }
  }
  const double a = median(ours), b = median(finds);
  std::printf("steady pass over 50,000 Claude + 10,000 Codex logs: %.1f ms\n", a * 1000);
  std::printf("find -name '*.jsonl' -mmin -10 on the same trees:    %.1f ms\n", b * 1000);
  std::printf("ratio: %.2f (target at most 1.5)\n", a / b);
  return 0;
}

int growth(const fs::path& home) {
  std::mt19937_64 rng(5);
  const std::string session = bench::seededUuid(rng);
  fs::path project = home / ".claude/projects/-home-dev-shop";
  fs::create_directories(project);
  const fs::path log = project / (session + ".jsonl");
  std::ofstream(log) << R"({"type":"user","cwd":"/home/dev/shop","message":{"content":"hi"}})"
                     << "\n";
  Watch watch(home);
  watch.pass();
  std::string bytes;
  int lines = 0;
  for (;;) {
    std::string l = line(rng, session, lines);
    if (bytes.size() + l.size() > static_cast<size_t>(StopWatcher::kWindow)) break;
    bytes += l;
    ++lines;
  }
  const fs::path copy = home / "new-lines.jsonl";
  std::ofstream(copy, std::ios::binary) << bytes;
  std::ofstream(log, std::ios::app | std::ios::binary) << bytes;
  auto t = std::chrono::steady_clock::now();
  size_t reported = watch.pass();
  const double ours = seconds(t);
  std::vector<double> jqs;
  for (int i = 0; i < 3; ++i) {
    t = std::chrono::steady_clock::now();
    auto jq = process::run("/bin/sh", {"-c", "jq -c .type < '" + copy.string() + "' > /dev/null"}, {.timeout = 300});
    jqs.push_back(seconds(t));
    if (jq.status != 0) {
      std::fprintf(stderr, "jq failed: %s\n", jq.output.c_str());
      return 1;
    }
  }
  const double mb = static_cast<double>(bytes.size()) / 1e6, jq = median(jqs);
  std::printf("one pass over %.1f MB of new lines (%d lines, %zu stops reported): %.1f ms, %.0f MB/s\n", mb, lines,
              reported, ours * 1000, mb / ours);
  std::printf("jq -c .type over the same bytes: %.1f ms, %.0f MB/s\n", jq * 1000, mb / jq);
  std::printf("rate against jq: %.1f times (target at least 1)\n", jq / ours);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: stopwatch_bench steady|growth <folder>\n");
    return 2;
  }
  std::string mode = argv[1];
  fs::path folder = argv[2];
  if (mode == "steady") return steady(folder);
  if (mode == "growth") return growth(folder);
  std::fprintf(stderr, "unknown mode %s\n", argv[1]);
  return 2;
}
