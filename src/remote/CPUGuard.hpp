#pragma once
// The service's watch over its own processor use: a sample at most every 30 s of the process's user
// and system time; two samples in a row above 60 % of one processor write a line naming the busiest
// request paths to "~/.tarnwick/logs/cpu.log" (again at every further heavy sample), and at most
// every six hours the phone is told. The last step of the service pump.
#include <asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/Actor.hpp"
#include "base/Date.hpp"
#include "core/Models.hpp"

namespace tarnwick {
class CPUGuardCounts;
}

namespace tarnwick::remote {

class CPUGuard : public Actor {
 public:
  // Stores the notice and hands it to the phones; never fails.
  using Notify = std::function<asio::awaitable<void>(CreateRequest request)>;
  // Processor seconds (user plus system) the process has used so far.
  using Usage = std::function<double()>;

  static constexpr double kSpacing = 30;
  static constexpr double kThreshold = 60;
  static constexpr double kNoticeSpacing = 21'600;

  CPUGuard(Executor executor, std::shared_ptr<CPUGuardCounts> counts, const std::filesystem::path& home, Notify notify,
           Usage usage = ownUsage);

  // The process's own usage, from getrusage.
  static double ownUsage();

  // One step of the pump at `now`: may sample, log and notify. Never fails.
  asio::awaitable<void> tick(Date now);

  // The share of one processor in percent since the previous sample, none for the first or one at
  // most a second after it; the sample becomes the previous one.
  std::optional<double> sample(Date now, double cpu);

  // The line written for a heavy sample at `now` with the requests counted since the last one.
  static std::string logLine(Date now, double percent, const std::map<std::string, int64_t>& counts);

 private:
  asio::awaitable<void> tickHere(Date now);
  void append(const std::string& line) const;

  std::shared_ptr<CPUGuardCounts> counts_;
  std::filesystem::path logs_;
  Notify notify_;
  Usage usage_;
  std::optional<std::pair<Date, double>> last_;
  int heavy_ = 0;
  Date notified_ = Date::distantPast();
};

}  // namespace tarnwick::remote
