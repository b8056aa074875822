// The dangerous-command test of Ultra permission.
//
//   needs_asking_bench <file>   times the test of each command of <file> (one JSON text a line, as
//                               bench/needs_asking_ref.py writes them); prints p50, p99 and max in
//                               microseconds and how many asked, in the reference's form
//   needs_asking_bench long     the time of one 100 KB command of nested shells and near misses
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "base/Json.hpp"
#include "remote/Preferences.hpp"

using tarnwick::remote::Preferences;

namespace {

double microsSince(std::chrono::steady_clock::time_point began) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - began).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: needs_asking_bench <file> | long\n", stderr);
    return 2;
  }
  if (std::string(argv[1]) == "long") {
    std::string core = "ls";
    while (core.size() < 100'000) core += " rm -rf ./build git push origin main find . -name x";
    for (int i = 0; i < 50; ++i) core = "sh -c '" + core + "'";
    auto began = std::chrono::steady_clock::now();
    bool asked = Preferences::needsAsking(core);
    std::printf("100 KB command: %.1f ms, asked %d\n", microsSince(began) / 1000, asked ? 1 : 0);
    return 0;
  }
  std::vector<std::string> commands;
  std::ifstream in(argv[1]);
  for (std::string line; std::getline(in, line);) commands.push_back(tarnwick::json::decode<std::string>(line));
  if (commands.empty()) return 1;
  std::vector<double> spent;
  spent.reserve(commands.size());
  size_t asked = 0;
  for (const auto& c : commands) {
    auto began = std::chrono::steady_clock::now();
    asked += Preferences::needsAsking(c) ? 1 : 0;
    spent.push_back(microsSince(began));
  }
  std::sort(spent.begin(), spent.end());
  double p50 = spent[spent.size() / 2];
  double p99 = spent[std::min(spent.size() - 1, spent.size() * 99 / 100)];
  std::printf("p50 %.1f us p99 %.1f us max %.1f us asked %zu/%zu\n", p50, p99, spent.back(), asked, commands.size());
  return 0;
}
