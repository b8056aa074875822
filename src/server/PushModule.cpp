#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>

#include "base/WaitGroup.hpp"
#include "push/PushTransport.hpp"
#include "server/Modules.hpp"

namespace tarnwick::modules {

namespace {

// The presence fallback runs for the life of the service; the stop cancels it and waits for its end.
struct PresenceFallback {
  explicit PresenceFallback(Executor ex) : strand(asio::make_strand(ex)), running(WaitGroup::make(ex)) {}
  asio::strand<Executor> strand;
  asio::cancellation_signal signal;
  std::shared_ptr<WaitGroup> running;
};

asio::awaitable<void> stopPush(std::shared_ptr<PushService> push, std::shared_ptr<PresenceFallback> fallback,
                               CancelToken outbound) {
  asio::post(fallback->strand, [fallback] { fallback->signal.emit(asio::cancellation_type::terminal); });
  co_await fallback->running->wait();
  // Exchanges still under way with Apple or the relay end now; the sends they belong to then finish.
  outbound.cancel();
  co_await push->stop();
}

}  // namespace

PushBuilt buildPush(const Ground& ground, std::shared_ptr<Store> store, const PushSettings& settings, bool enabled) {
  PushBuilt built;
  if (!enabled) return built;
  CancelToken outbound = ground.outbound.child();
  PushTransportSettings transport{settings.caBundle, outbound};
  built.push = std::make_shared<PushService>(ground.executor, ground.config.apns, ground.home, std::move(store),
                                             std::make_shared<ApplePushTransport>(ground.blocking, transport),
                                             std::make_shared<HTTPSRelayTransport>(ground.blocking, transport),
                                             PushService::standardLog, ground.clock, settings);
  // It runs while the rest of the service is still being built.
  auto fallback = std::make_shared<PresenceFallback>(ground.executor);
  fallback->running->add();
  asio::co_spawn(fallback->strand, built.push->runPresenceFallback(),
                 asio::bind_cancellation_slot(fallback->signal.slot(),
                                              [running = fallback->running](std::exception_ptr) { running->done(); }));
  built.module.stop = [push = built.push, fallback, outbound] { return stopPush(push, fallback, outbound); };
  return built;
}

}  // namespace tarnwick::modules
