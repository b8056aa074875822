// The terminal client's picture for upload (decode, scale, JPEG at quality 82) of one file: the median
// time of `rounds` runs in milliseconds, the JPEG's size in bytes and its pixel size.
// Usage: bench_tui_images_bench <picture> [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/Image.hpp"
#include "tui/App.hpp"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string path = argv[1];
  const int rounds = argc > 2 ? std::max(1, std::stoi(argv[2])) : 5;
  std::vector<double> times;
  std::optional<std::string> bytes;
  for (int i = 0; i < rounds; ++i) {
    const auto t = std::chrono::steady_clock::now();
    bytes = tarnwick::tui::App::jpeg(path);
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count());
    if (!bytes) return 1;
  }
  std::sort(times.begin(), times.end());
  auto image = tarnwick::platform::Image::decode(*bytes);
  std::printf("%.1f %zu %dx%d\n", times[times.size() / 2], bytes->size(), image ? image->width() : 0,
              image ? image->height() : 0);
  return 0;
}
