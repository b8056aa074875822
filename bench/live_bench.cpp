// Live-terminal figures, run through bench/live.sh:
//  1. records: listing ~/.tarnwick/live with 50 running wrappers' records (each a real process, so
//     every record is read, decoded, checked against its name and its process signalled): the
//     median and p99 of one listing over 500.
// Usage: bench_live_bench <work folder> records
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/Date.hpp"
#include "base/Files.hpp"
#include "base/Json.hpp"
#include "terminal/LiveRecords.hpp"

extern char** environ;

using namespace tarnwick;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

namespace {

constexpr int kRecords = 50, kListings = 500;

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

int records(const fs::path& work) {
  const fs::path home = work / "home";
  const fs::path live = home / ".tarnwick" / "live";
  files::ensureFolder(live);
  // Fifty wrappers stand in as sleeping processes; the records are what the wrapper writes.
  std::vector<pid_t> wrappers;
  for (int i = 0; i < kRecords; ++i) {
    char sleep[] = "/bin/sleep", forever[] = "600";
    char* argv[] = {sleep, forever, nullptr};
    pid_t pid = -1;
    if (::posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, argv, environ) != 0) {
      std::fprintf(stderr, "live_bench: cannot start /bin/sleep\n");
      return 1;
    }
    wrappers.push_back(pid);
    LiveRecord r;
    r.pid = pid;
    r.agent = i % 2 ? "codex" : "claude";
    r.cwd = (home / "projects" / ("p" + std::to_string(i))).string();
    r.startedAt = Clock::system()->now().floored();
    r.sessionID = "5a1f0c2e-0000-4000-8000-" + std::to_string(100000000000 + i);
    r.socket = (live / (std::to_string(pid) + ".sock")).string();
    r.account = "main";
    files::atomicWrite(live / (std::to_string(pid) + ".json"), json::encode(r));
  }
  std::vector<double> took;
  size_t listed = 0;
  for (int i = 0; i < kListings; ++i) {
    auto start = Steady::now();
    listed = LiveRecords::records(home).size();
    took.push_back(std::chrono::duration<double, std::milli>(Steady::now() - start).count());
  }
  for (pid_t pid : wrappers) ::kill(pid, SIGKILL);
  for (pid_t pid : wrappers) ::waitpid(pid, nullptr, 0);
  if (listed != kRecords) {
    std::fprintf(stderr, "live_bench: listed %zu of %d records\n", listed, kRecords);
    return 1;
  }
  std::printf("records, %d files: median %.3f ms, p99 %.3f ms (target: at most 10 ms)\n", kRecords, quantile(took, 0.5),
              quantile(took, 0.99));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <work folder> records\n", argv[0]);
    return 2;
  }
  fs::path work = argv[1];
  if (std::strcmp(argv[2], "records") == 0) return records(work);
  std::fprintf(stderr, "live_bench: unknown figure %s\n", argv[2]);
  return 2;
}
