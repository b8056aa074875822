#include "base/Actor.hpp"

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace tarnwick {

asio::awaitable<Actor::Relay> Actor::relayCancellation(Executor target) {
  auto relay = std::make_shared<asio::cancellation_signal>();
  auto state = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot outer = state.slot();
  if (outer.is_connected()) {
    // Runs on whichever thread emits; the emit itself happens on the target. The relay is kept alive
    // by the posted work, so a late cancellation finds nothing to cancel and does no harm.
    outer.assign([target = std::move(target), relay](asio::cancellation_type type) {
      asio::post(target, [relay, type] { relay->emit(type); });
    });
  }
  co_return relay;
}

size_t BlockingPool::defaultThreads() { return std::max(8u, 2 * std::thread::hardware_concurrency()); }

BlockingPool::BlockingPool(size_t threads) : pool_(std::max<size_t>(threads, 1)) {}

BlockingPool::~BlockingPool() { stop(); }

void BlockingPool::stop() {
  if (stopped_) return;
  stopped_ = true;
  pool_.join();
}

void detach(Executor ex, asio::awaitable<void> task, std::function<void(const std::string&)> onError) {
  asio::co_spawn(std::move(ex), std::move(task), [onError = std::move(onError)](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const Cancelled&) {
    } catch (const std::exception& ex) {
      if (onError) onError(ex.what());
    } catch (...) {  // expected: reported through onError
      if (onError) onError("unknown failure");
    }
  });
}

namespace detail {
void offStrand(const char* file, int line) noexcept {
  std::fprintf(stderr, "%s:%d: actor state changed off its strand\n", file, line);
  std::abort();
}
}  // namespace detail

}  // namespace tarnwick
