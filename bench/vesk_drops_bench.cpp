// One pass of the team pump over the drop files of 8 active runs, each with 4 task folders and its
// project folder holding 50 drop files apiece (2,000 files), against one `cat` of the same files to
// /dev/null. The files name a verb no operation takes, so the figure is the collection itself:
// listing, checks, reads, parsing and taking each file out of the drop files' names. The pass leaves
// the unlinks to the blocking pool; the time until they are done too (the drop folders gone) is
// set beside cat and rm of the same files. Then the same with a 1 GiB file and a pipe added to
// one folder (neither may be read, nor hold the pass), and the resident memory the passes leave
// behind. Run through bench/vesk_drops.sh.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ProcStatus.hpp"
#include "base/Files.hpp"
#include "base/Json.hpp"
#include "base/Uuid.hpp"
#include "core/Store.hpp"
#include "teams/Vesk.hpp"

using namespace tarnwick;
using Steady = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr int kDropRuns = 8;
constexpr int kDropTasks = 4;
constexpr int kDropFiles = 50;
constexpr int kRounds = 7;

double elapsedMs(Steady::time_point since) {
  return std::chrono::duration<double, std::milli>(Steady::now() - since).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::vector<fs::path> writeDrops(const std::vector<fs::path>& folders) {
  std::vector<fs::path> out;
  const std::string body =
      json::encode(json::Value{{"verb", "note"}, {"text", std::string(160, 'x')}, {"files", {"a.txt", "b.txt"}}});
  for (const auto& folder : folders) {
    fs::create_directories(folder / ".vesk");
    for (int i = 0; i < kDropFiles; ++i) {
      fs::path file = folder / ".vesk" / ("drop-" + std::to_string(i) + ".json");
      files::atomicWrite(file, body, 0600);
      out.push_back(file);
    }
  }
  return out;
}

// `program` (cat, rm) run once over the files, its output to /dev/null.
double runMs(const char* program, const std::vector<fs::path>& paths) {
  std::vector<std::string> args{program};
  for (const auto& p : paths) args.push_back(p.string());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto start = Steady::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::execv(program, argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return elapsedMs(start);
}

}  // namespace

int main() {
  const fs::path home = fs::temp_directory_path() / ("tarnwick-bench-drops-" + uuid::make());
  const Date now = Clock::system()->now();
  Vesk::Runs runs;
  std::vector<fs::path> folders;
  for (int r = 0; r < kDropRuns; ++r) {
    VeskRun run;
    run.id = uuid::make();
    run.goal = "Make the importer resume after a crash, run " + std::to_string(r);
    run.project = (home / ("work-" + std::to_string(r))).string();
    run.status = "running";
    run.createdAt = now;
    run.updatedAt = now;
    for (int m = 0; m < kDropTasks; ++m) {
      VeskTask task;
      task.id = "t" + std::to_string(m + 1);
      task.title = "Part " + std::to_string(m + 1);
      task.brief = "b";
      task.status = "working";
      task.folder = (home / "teams" / run.id.substr(0, 6) / task.id).string();
      folders.push_back(*task.folder);
      run.tasks.push_back(std::move(task));
    }
    folders.push_back(run.project);
    runs.emplace(run.id, std::move(run));
  }
  files::ensureFolder(home / ".tarnwick", 0700);
  files::atomicWrite(home / ".tarnwick" / "vesk.json", json::encode(runs), 0600);

  asio::thread_pool pool(4);
  BlockingPool blocking(4);
  auto clock = Clock::system();
  auto store = std::make_shared<Store>(pool.get_executor(), home, StoreOptions{clock});
  auto vesk = std::make_shared<Vesk>(pool.get_executor(), blocking.executor(), store, nullptr, home, clock,
                                     Vesk::Functions{}, [](const std::string&) {});
  auto pass = [&] {
    auto done = asio::co_spawn(pool.get_executor(), vesk->pump(), asio::use_future);
    done.get();
  };
  auto left = [&] {
    size_t n = 0;
    for (const auto& folder : folders) n += fs::exists(folder / ".vesk") ? 1 : 0;
    return n;
  };
  // Waits for the pass's deletes: true once every drop folder is gone, false after 60 s.
  auto cleared = [&] {
    const auto until = Steady::now() + std::chrono::seconds(60);
    while (left() != 0) {
      if (Steady::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return true;
  };

  // Warm once: the page cache, the pools' threads and their memory.
  writeDrops(folders);
  pass();
  if (!cleared()) return 1;
  std::vector<double> passes, wholes, cats, removals, hostile, hostileWholes;
  for (int i = 0; i < kRounds; ++i) {
    // The same files read and deleted by hand: cat, then rm.
    auto written = writeDrops(folders);
    cats.push_back(runMs("/bin/cat", written));
    removals.push_back(runMs("/bin/rm", written));
    written = writeDrops(folders);
    auto s = Steady::now();
    pass();
    passes.push_back(elapsedMs(s));
    if (!cleared()) {
      std::fprintf(stderr, "drop folders were left behind\n");
      return 1;
    }
    wholes.push_back(elapsedMs(s));
  }
  // What the large file and the pipe add to the memory the plain passes settled at.
  const long rssBefore = bench::statusKiB("VmRSS");
  for (int i = 0; i < kRounds; ++i) {
    writeDrops(folders);
    const fs::path big = folders[0] / ".vesk" / "big.json";
    int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::ftruncate(fd, 1LL << 30) != 0) return 1;
    ::close(fd);
    if (::mkfifo((folders[1] / ".vesk" / "pipe.json").c_str(), 0600) != 0) return 1;
    auto s = Steady::now();
    pass();
    hostile.push_back(elapsedMs(s));
    if (!cleared() || fs::exists(big)) {
      std::fprintf(stderr, "the large file or the pipe was left behind\n");
      return 1;
    }
    hostileWholes.push_back(elapsedMs(s));
  }
  const long rssAfter = bench::statusKiB("VmRSS");
  pool.join();
  blocking.stop();
  std::error_code ec;
  fs::remove_all(home, ec);
  const double pump = median(passes), whole = median(wholes), cat = median(cats), rm = median(removals),
               withBig = median(hostile), withBigWhole = median(hostileWholes);
  std::printf("pump pass over %d runs x %d folders x %d drop files: median %.1f ms\n", kDropRuns, kDropTasks + 1,
              kDropFiles, pump);
  std::printf("cat of the same %d files:                         median %.1f ms\n",
              kDropRuns * (kDropTasks + 1) * kDropFiles, cat);
  std::printf("ratio to cat %.2f (at most 2)\n", pump / cat);
  std::printf("until its deletes are done too:                    median %.1f ms\n", whole);
  std::printf("rm of the same files:                              median %.1f ms; ratio to cat + rm %.2f\n", rm,
              whole / (cat + rm));
  std::printf("with a 1 GiB file and a pipe added:               median %.1f ms, ratio %.2f (at most 2)\n", withBig,
              withBig / cat);
  std::printf("  until its deletes are done too:                  median %.1f ms\n", withBigWhole);
  std::printf("resident memory grew %ld KiB over the %d passes with them (under 1024)\n", rssAfter - rssBefore,
              kRounds);
  return 0;
}
