#include "base/Caught.hpp"
#include "core/Store.hpp"
#include "platform/Keychain.hpp"
#include "server/Modules.hpp"

namespace tarnwick::modules {

StoreBuilt buildStore(const Ground& ground, const PushSettings& push) {
  StoreOptions options;
  options.clock = ground.clock;
  options.relayOrigin = push.relayOrigin;
  options.writes = ground.blocking;
  StoreBuilt built;
  built.store = std::make_shared<Store>(ground.executor, ground.home, options);
  // The key that seals the phones may be kept in the file keychain, which every process of the user
  // writes under its lock; it sits outside the state folder, so the store does not see it.
  platform::Keychain::removeLeftoverTemporaries(platform::Keychain::defaultFolder(), ground.started);
  built.module.add(loops::expiration, [store = built.store](Date now) { return store->expire(now); });
  return built;
}

asio::awaitable<void> notifyPhones(std::shared_ptr<Store> store, std::shared_ptr<PushService> push,
                                   std::shared_ptr<Clock> clock, CreateRequest request, std::string what) {
  try {
    Item item = co_await store->create(std::move(request), Item::Kind::notify, clock->now());
    if (push) co_await push->enqueue(std::move(item), false);
  } catch (...) {
    logCaught(what);
  }
}

}  // namespace tarnwick::modules
