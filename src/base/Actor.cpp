#include "base/Actor.hpp"

#include <thread>

namespace tarnwick {

asio::thread_pool& blockingPool() {
  // Sized for blocking calls that may each last seconds (children, outbound HTTP): many, not fast.
  static asio::thread_pool pool(std::max(8u, 2 * std::thread::hardware_concurrency()));
  return pool;
}

void detach(Executor ex, asio::awaitable<void> task, std::function<void(const std::string&)> onError) {
  asio::co_spawn(std::move(ex), std::move(task), [onError = std::move(onError)](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const Cancelled&) {
    } catch (const std::exception& ex) {
      if (onError) onError(ex.what());
    } catch (...) {
      if (onError) onError("unknown failure");
    }
  });
}

}  // namespace tarnwick
