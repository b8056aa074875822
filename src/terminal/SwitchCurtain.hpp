#pragma once
// The curtain over the developer's terminal while a live terminal's agent restarts under another
// account: a full screen with the emblem, what is happening and a progress bar, redrawn every
// 120 ms on a strand of its own, so it keeps moving while the wrapper's own strand waits for the old
// agent's background work to stop. The new agent's printable output is held back until the curtain
// has been up for 1.5 seconds and written, in order, right after it drops; output without text (the
// agent switching terminal modes) passes at once. The curtain drops by itself after 25 seconds.
//
// The frames, the delayed drop and the wrapper's output handler meet only under one mutex, and
// bytes reach the terminal only under it, so a frame never lands inside released output and
// nothing is drawn after the drop.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/strand.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/Date.hpp"

namespace tarnwick {

class SwitchCurtain : public std::enable_shared_from_this<SwitchCurtain> {
 public:
  struct Options {
    int output = 1;                // where the curtain and held output are written (standard output)
    int input = 0;                 // whose window size the frames fit (standard input)
    std::shared_ptr<Clock> clock;  // none: the system clock
  };
  // `executor` runs the frames and the delayed drop; it must not be the one whose work may wait
  // on the restart (the wrapper's strand).
  SwitchCurtain(asio::any_io_executor executor, Options options);

  static constexpr double minimum = 1.5;  // seconds up at least once output is held
  static constexpr double maximum = 25;   // seconds until it drops by itself
  static constexpr double frameEvery = 0.12;

  // Puts the curtain up (again: the clock restarts and held output is discarded). Nothing when the
  // output is no terminal. The texts are the account left, the account moved to and why.
  void raise(std::optional<std::string> from, std::optional<std::string> to, std::optional<std::string> why);
  // Whether the curtain keeps `bytes` of the agent's output; the caller writes them otherwise.
  bool take(std::string_view bytes);
  // Takes the curtain down and writes what it held; nothing when it is down.
  void drop();
  bool up() const;

 private:
  void dropLocked();
  void writeLocked(std::string_view bytes) const;
  static asio::awaitable<void> frames(std::weak_ptr<SwitchCurtain> self, uint64_t generation);
  static asio::awaitable<void> dropLater(std::weak_ptr<SwitchCurtain> self, uint64_t generation, double seconds);

  asio::strand<asio::any_io_executor> strand_;
  const Options options_;
  std::shared_ptr<Clock> clock_;

  mutable std::mutex lock_;
  bool up_ = false;
  // Bumped by every raise and drop: the frames and the delayed drop of an earlier raise see it change
  // and do nothing more.
  uint64_t generation_ = 0;
  std::string held_;
  bool dropScheduled_ = false;
  double started_ = 0;  // the clock's monotonic seconds at the last raise
  int tick_ = 0;
  std::optional<std::string> from_, to_, why_;
};

}  // namespace tarnwick
