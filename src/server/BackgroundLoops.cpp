#include "server/BackgroundLoops.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <stdexcept>

#include "base/Caught.hpp"

namespace tarnwick {

struct BackgroundLoops::Loop {
  std::string name;
  double pause = 0;
  bool pauseFirst = false;
  std::mutex mu;
  std::vector<Step> steps;
  // Emitted on the loop's own strand, where its coroutine runs.
  asio::strand<Executor> strand;
  asio::cancellation_signal cancel;

  Loop(std::string n, double p, bool first, Executor ex)
      : name(std::move(n)), pause(p), pauseFirst(first), strand(asio::make_strand(std::move(ex))) {}

  std::vector<Step> snapshot() {
    std::lock_guard lock(mu);
    return steps;
  }
};

namespace {

asio::awaitable<bool> cancelled(const std::atomic<bool>& stopped) {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return stopped.load() || state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

// Holds what it uses by value: the loop outlives any caller.
asio::awaitable<void> BackgroundLoops::run(std::shared_ptr<Loop> loop, std::shared_ptr<Clock> clock,
                                           std::shared_ptr<std::atomic<bool>> stopped) {
  if (loop->pauseFirst) co_await clock->sleep(loop->pause);
  for (;;) {
    if (co_await cancelled(*stopped)) co_return;
    for (auto& step : loop->snapshot()) {
      if (co_await cancelled(*stopped)) co_return;
      try {
        co_await step(clock->now());
      } catch (...) {
        // Each step deals with its own failures; one that escapes is reported and dropped.
        logCaught(loop->name);
      }
    }
    if (co_await cancelled(*stopped)) co_return;
    co_await clock->sleep(loop->pause);
  }
}

BackgroundLoops::BackgroundLoops(Executor executor, std::shared_ptr<Clock> clock)
    : executor_(std::move(executor)),
      clock_(clock ? std::move(clock) : Clock::system()),
      running_(WaitGroup::make(executor_)) {}

BackgroundLoops::~BackgroundLoops() { stop(); }

void BackgroundLoops::declare(std::string_view name, double pauseSeconds, bool pauseFirst) {
  std::lock_guard lock(mu_);
  for (auto& l : loops_)
    if (l->name == name) return;
  loops_.push_back(std::make_shared<Loop>(std::string(name), pauseSeconds, pauseFirst, executor_));
}

void BackgroundLoops::add(std::string_view loop, Step step, bool first) {
  std::lock_guard lock(mu_);
  for (auto& l : loops_)
    if (l->name == loop) {
      std::lock_guard stepsLock(l->mu);
      if (first)
        l->steps.insert(l->steps.begin(), std::move(step));
      else
        l->steps.push_back(std::move(step));
      return;
    }
  throw std::invalid_argument("no loop named " + std::string(loop));
}

void BackgroundLoops::start() {
  std::lock_guard lock(mu_);
  if (started_ || stopped_->load()) return;
  started_ = true;
  for (auto& l : loops_) {
    running_->add();
    asio::co_spawn(
        l->strand, run(l, clock_, stopped_),
        asio::bind_cancellation_slot(l->cancel.slot(), [running = running_](std::exception_ptr) { running->done(); }));
  }
}

void BackgroundLoops::stop() {
  if (stopped_->exchange(true)) return;
  std::lock_guard lock(mu_);
  if (!started_) return;
  for (auto& l : loops_) asio::post(l->strand, [l] { l->cancel.emit(asio::cancellation_type::terminal); });
}

asio::awaitable<void> BackgroundLoops::finished() {
  auto running = running_;
  co_await running->wait();
}

}  // namespace tarnwick
