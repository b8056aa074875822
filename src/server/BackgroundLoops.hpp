#pragma once
// The standing loops of the service. Each loop runs its steps one after another, then pauses for
// its period, so passes never overlap and a slow step delays the next pass (never a request).
// Later subsystems add their steps to a loop when the service is composed; a step that throws is
// dropped and the next step runs. Every loop checks for cancellation before each pass; stop() ends
// them all and no pass starts after it.
#include <asio/awaitable.hpp>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/Actor.hpp"
#include "base/Date.hpp"
#include "base/WaitGroup.hpp"

namespace tarnwick {

// The four standing loops of the service, declared by the composition in this order.
namespace loops {
// Item expiry: Store.expire; 1 s.
inline constexpr std::string_view expiration = "expiration";
// Service pump: team runs, action schedules, task lists, auto-continue, Mac prompts and guards; 4 s.
inline constexpr std::string_view pump = "veskPump";
// Executable watch: 60 s, also before the first check.
inline constexpr std::string_view appWatch = "appWatch";
// CI polling: 120 s.
inline constexpr std::string_view ciPolling = "ciPolling";
}  // namespace loops

class BackgroundLoops {
 public:
  // One step of a pass, given the time read just before its call.
  using Step = std::function<asio::awaitable<void>(Date now)>;

  BackgroundLoops(Executor executor, std::shared_ptr<Clock> clock);
  // Stops the loops.
  ~BackgroundLoops();
  BackgroundLoops(const BackgroundLoops&) = delete;
  BackgroundLoops& operator=(const BackgroundLoops&) = delete;

  // Declares a loop with its pause; `pauseFirst` pauses before the first pass too. Loops start in
  // the order they were declared. A name declared twice keeps its first declaration.
  void declare(std::string_view name, double pauseSeconds, bool pauseFirst = false);
  // Appends a step to a declared loop (with `first`, puts it before the steps already there); throws
  // std::invalid_argument for an unknown name. Steps may be added after start(); they join from the
  // next pass on.
  void add(std::string_view loop, Step step, bool first = false);

  // Starts every declared loop once; later calls do nothing.
  void start();
  // Cancels every loop; a pass that is running is cancelled at its next wait. Idempotent.
  void stop();
  // Returns once every started loop has ended (after stop()).
  asio::awaitable<void> finished();
  bool stopped() const { return stopped_->load(); }

  std::shared_ptr<Clock> clock() const { return clock_; }

 private:
  struct Loop;
  static asio::awaitable<void> run(std::shared_ptr<Loop> loop, std::shared_ptr<Clock> clock,
                                   std::shared_ptr<std::atomic<bool>> stopped);
  Executor executor_;
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<std::atomic<bool>> stopped_ = std::make_shared<std::atomic<bool>>(false);
  std::mutex mu_;
  bool started_ = false;
  std::vector<std::shared_ptr<Loop>> loops_;
  std::shared_ptr<WaitGroup> running_;
};

}  // namespace tarnwick
