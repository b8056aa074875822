// Token totals of a large Claude transcript: the first read, the peak memory it adds, a read after a
// 10 KB append, and a call for another file made while a first read of the large one runs.
// Usage: bench_token_usage_bench <transcript.jsonl>   (bench/token_usage.sh makes one and runs this)
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "ProcStatus.hpp"
#include "usage/TokenUsage.hpp"

using namespace tarnwick;
using bench::statusKiB;

namespace {

double since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <transcript.jsonl>\n", argv[0]);
    return 2;
  }
  std::string file = argv[1];
  TokenUsage usage;
  long before = statusKiB("VmRSS");
  auto start = std::chrono::steady_clock::now();
  TokenUse use = usage.of(Agent::claude, file);
  double first = since(start);
  long peak = statusKiB("VmHWM");
  std::printf("first read:        %.3f s (%lld replies, %lld tokens)\n", first, static_cast<long long>(use.replies),
              static_cast<long long>(use.total()));
  std::printf("peak RSS growth:   %.1f MiB\n", (peak - before) / 1024.0);

  {
    std::ofstream out(file, std::ios::app);
    std::string pad(9800, 'a');
    out << R"({"type":"assistant","message":{"id":"bench-append","model":"claude-opus-4","content":[{"type":"text","text":")"
        << pad
        << R"("}],"usage":{"input_tokens":1,"cache_creation_input_tokens":2,"cache_read_input_tokens":3,"output_tokens":4}}})"
        << "\n";
  }
  start = std::chrono::steady_clock::now();
  usage.of(Agent::claude, file);
  std::printf("10 KB append:      %.3f ms\n", since(start) * 1000);

  // A second copy under another path is read from 0 while another small file is asked for.
  std::string copy = file + ".copy";
  std::string small = file + ".small";
  {
    std::ofstream(small) << R"({"type":"assistant","message":{"id":"s","usage":{"input_tokens":1}}})"
                         << "\n";
  }
  std::filesystem::create_hard_link(file, copy);
  std::thread big([&] { usage.of(Agent::claude, copy); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  start = std::chrono::steady_clock::now();
  usage.of(Agent::claude, small);
  std::printf("other file meanwhile: %.3f ms\n", since(start) * 1000);
  big.join();
  std::filesystem::remove(copy);
  std::filesystem::remove(small);
  return 0;
}
