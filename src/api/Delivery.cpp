#include "api/Delivery.hpp"

#include "core/PresenceDelivery.hpp"
#include "core/Store.hpp"

namespace tarnwick {

Delivery::Delivery(std::shared_ptr<Store> store, IdleSeconds idleSeconds)
    : store_(std::move(store)), idleSeconds_(std::move(idleSeconds)) {}

asio::awaitable<CreateRequest> Delivery::routed(CreateRequest request, bool phoneIdentity) const {
  bool phoneOrigin = phoneIdentity || request.delivery == PresenceDelivery::kPhone;
  PresenceMode mode = co_await store_->getPresenceMode();
  std::optional<double> idle = idleSeconds_ ? idleSeconds_() : std::nullopt;
  request.delivery = PresenceDelivery::choose(mode, phoneOrigin, idle);
  co_return request;
}

}  // namespace tarnwick
