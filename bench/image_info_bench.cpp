// The image header read itself, without the route around it.
//
//   image_info_bench <file>...   for each file: its size, the median and worst of 21 imageInfo calls,
//                                and how much this process's peak resident memory grew over them
//                                (targets for the 89-chunk PNG of image_bomb.sh: < 50 ms, < 16 MB)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ProcStatus.hpp"
#include "platform/ImageInfo.hpp"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    const std::string bytes = s.str();
    const long before = tarnwick::bench::statusKiB("VmHWM");
    std::vector<double> times;
    bool read = true;
    for (int k = 0; k < 21; ++k) {
      auto start = std::chrono::steady_clock::now();
      read = tarnwick::platform::imageInfo(bytes).has_value() && read;
      times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    std::printf("%s: %zu KB, imageInfo median %.3f ms, worst %.3f ms, peak memory +%.1f MB%s\n", argv[i],
                bytes.size() / 1024, times[times.size() / 2], times.back(),
                static_cast<double>(tarnwick::bench::statusKiB("VmHWM") - before) / 1024, read ? "" : " (refused)");
  }
  return 0;
}
