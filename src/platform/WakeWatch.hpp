#pragma once
// Notices that the computer slept: the boot-time clock runs through a suspend while the monotonic one
// stands still, so a sample that finds the boot-time clock more than 3 s ahead of the monotonic one
// since the last sample means a wake. Sampled every 5 s on a timer of the given executor; the report
// runs there too.
#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>
#include <functional>
#include <memory>
#include <optional>

namespace tarnwick::platform {

class WakeWatch : public std::enable_shared_from_this<WakeWatch> {
 public:
  static constexpr double kPeriod = 5;
  static constexpr double kGap = 3;
  struct Clocks {
    std::function<double()> boottime;   // seconds; CLOCK_BOOTTIME when empty
    std::function<double()> monotonic;  // seconds; CLOCK_MONOTONIC when empty
  };
  static std::shared_ptr<WakeWatch> make(asio::any_io_executor executor, std::function<void()> onWake,
                                         Clocks clocks = {});
  // Takes the first sample and starts the timer.
  void start();
  void stop();
  // One sample: whether it found a wake (and reported it).
  bool sample();

 private:
  WakeWatch(asio::any_io_executor executor, std::function<void()> onWake, Clocks clocks);
  void arm();
  asio::steady_timer timer_;
  std::function<void()> onWake_;
  Clocks clocks_;
  std::optional<double> lastGap_;  // boottime - monotonic at the last sample
  bool stopped_ = false;
};

}  // namespace tarnwick::platform
