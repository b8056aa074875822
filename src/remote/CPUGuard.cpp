#include "remote/CPUGuard.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "base/Files.hpp"
#include "core/CPUGuardCounts.hpp"

namespace tarnwick::remote {

namespace {

constexpr size_t kBusiest = 6;
constexpr int kHeavyBeforeReport = 2;

std::string wholePercent(double percent) {
  return std::to_string(static_cast<int64_t>(std::trunc(std::min(percent, 1e15))));
}

}  // namespace

CPUGuard::CPUGuard(Executor executor, std::shared_ptr<CPUGuardCounts> counts, const std::filesystem::path& home,
                   Notify notify, Usage usage)
    : Actor(std::move(executor)),
      counts_(std::move(counts)),
      logs_(home / ".tarnwick" / "logs"),
      notify_(std::move(notify)),
      usage_(std::move(usage)) {}

double CPUGuard::ownUsage() {
  struct rusage usage {};
  if (::getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::optional<double> CPUGuard::sample(Date now, double cpu) {
  std::optional<double> percent;
  if (last_ && now.secondsSince(last_->first) > 1)
    percent = (cpu - last_->second) / now.secondsSince(last_->first) * 100;
  last_ = std::make_pair(now, cpu);
  return percent;
}

std::string CPUGuard::logLine(Date now, double percent, const std::map<std::string, int64_t>& counts) {
  std::vector<std::pair<std::string, int64_t>> busiest(counts.begin(), counts.end());
  std::stable_sort(busiest.begin(), busiest.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  if (busiest.size() > kBusiest) busiest.resize(kBusiest);
  std::string line = now.iso() + " " + wholePercent(percent) + "% CPU for a minute; busiest requests: ";
  if (busiest.empty()) line += "none";
  for (size_t i = 0; i < busiest.size(); ++i) {
    if (i > 0) line += ", ";
    line += busiest[i].first + " \u00D7" + std::to_string(busiest[i].second);
  }
  return line + "\n";
}

asio::awaitable<void> CPUGuard::tick(Date now) { return onStrand(tickHere(now)); }

asio::awaitable<void> CPUGuard::tickHere(Date now) {
  if (last_ && now.secondsSince(last_->first) < kSpacing) co_return;
  auto percent = sample(now, usage_());
  if (!percent) co_return;
  auto taken = counts_->take();
  if (*percent <= kThreshold) {
    heavy_ = 0;
    co_return;
  }
  if (++heavy_ < kHeavyBeforeReport) co_return;
  append(logLine(now, *percent, taken));
  if (now.secondsSince(notified_) <= kNoticeSpacing) co_return;
  notified_ = now;
  auto request = CreateRequest::make(
      "Tarnwick is working hard on your Mac",
      "It used about " + wholePercent(*percent) +
          "% of a processor for a minute. What it was doing is saved in ~/.tarnwick/logs/cpu.log so it can be fixed.",
      std::nullopt, From::make(Agent::script, "Tarnwick", "Tarnwick"));
  co_await notify_(std::move(request));
}

void CPUGuard::append(const std::string& line) const {
  try {
    files::ensureFolder(logs_, 0700);
    files::append(logs_ / "cpu.log", line, 0600);
  } catch (const std::exception&) {
    // The guard's failures are silent: the line is lost.
  }
}

}  // namespace tarnwick::remote
