// A chat's totals over a large Claude transcript: the time of one read and the memory it takes.
// Usage: bench_chat_totals_bench <transcript.jsonl> <longest line in bytes>
//        (bench/chat_totals.sh makes the transcript and runs this)
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "ProcStatus.hpp"
#include "tools/UsageReport.hpp"

using namespace tarnwick;
using bench::statusKiB;

namespace {}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <transcript.jsonl> <longest line in bytes>\n", argv[0]);
    return 2;
  }
  const double longest = std::stod(argv[2]) / 1048576;
  long before = statusKiB("VmRSS");
  auto start = std::chrono::steady_clock::now();
  auto lines = UsageReport::chatTotals(argv[1]);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  long peak = statusKiB("VmHWM");
  std::printf("chat totals:       %.3f s\n", took);
  for (const auto& line : lines) std::printf("  %s: %s\n", line.label.c_str(), line.value.c_str());
  const double target = 1 + longest + 16;
  std::printf("peak RSS:          %.1f MiB (%.1f MiB before the read; target %.1f MiB: %s)\n", peak / 1024.0,
              before / 1024.0, target, peak / 1024.0 <= target ? "met" : "missed");
  return 0;
}
