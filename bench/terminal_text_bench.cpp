// The reduction of a finished run's output: `Terminals::plain` and the cut to its last 20,000
// characters, over a file of terminal output.
//
//   terminal_text_bench <file> <plain>   median of 200 rounds in milliseconds; writes the plain text
//                                        (before the cut) to <plain> for comparison with the reference
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/Text.hpp"
#include "remote/Terminals.hpp"

using tarnwick::remote::Terminals;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: terminal_text_bench <file> <plain>\n", stderr);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string text = tarnwick::text::sanitizeUtf8(raw);
  std::vector<double> spent;
  size_t kept = 0;
  for (int i = 0; i < 200; ++i) {
    auto began = std::chrono::steady_clock::now();
    std::string out = tarnwick::text::suffix(Terminals::plain(text), Terminals::kRunOutput);
    spent.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count());
    kept = out.size();
  }
  std::sort(spent.begin(), spent.end());
  std::ofstream(argv[2], std::ios::binary) << Terminals::plain(text);
  std::printf("plain and cut median %.3f ms (%zu bytes in, %zu kept)\n", spent[spent.size() / 2], raw.size(), kept);
  return 0;
}
