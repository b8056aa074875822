// The pairing and phone-install figures' own side: the median time of one call, in this process.
//   pair_bench qr <runs> <text>       SystemIntegration::qrTerminal of the text
//   pair_bench ipa <runs> <archive>   PhoneInstall::ipaInfo of the archive (it runs unzip), then this
//                                     process's and unzip's peak resident memory
//   pair_bench newest <runs> <home>   BuildLibrary::newestBuild over the home's published builds
// Prints "<median seconds>" (and for ipa " <own peak KiB> <unzip peak KiB>").
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "core/Config.hpp"
#include "projects/BuildLibrary.hpp"
#include "setup/PhoneInstall.hpp"
#include "setup/SystemIntegration.hpp"

using namespace tarnwick;

namespace {

double median(int runs, const std::function<void()>& once) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    once();
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s qr|ipa|newest <runs> <text|archive|home>\n", argv[0]);
    return 2;
  }
  const std::string what = argv[1];
  const int runs = std::max(1, std::atoi(argv[2]));
  const std::string arg = argv[3];
  size_t sink = 0;
  double seconds = 0;
  if (what == "qr") {
    seconds = median(runs, [&] { sink += SystemIntegration::qrTerminal(arg).size(); });
  } else if (what == "ipa") {
    seconds = median(runs, [&] {
      auto identity = PhoneInstall::ipaInfo(arg);
      if (!identity) std::abort();
      sink += identity->bundle.size();
    });
  } else if (what == "newest") {
    BuildLibrary library(arg, Config{});
    seconds = median(runs, [&] {
      auto build = library.newestBuild(PhoneInstall::appBundleID);
      if (!build) std::abort();
      sink += build->version.size();
    });
  } else {
    return 2;
  }
  std::printf("%.6f", seconds);
  if (what == "ipa") {
    rusage self{}, children{};
    ::getrusage(RUSAGE_SELF, &self);
    ::getrusage(RUSAGE_CHILDREN, &children);
    std::printf(" %ld %ld", self.ru_maxrss, children.ru_maxrss);
  }
  std::printf("\n");
  return sink == 0 ? 1 : 0;
}
