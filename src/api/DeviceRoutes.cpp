// A phone's push registration (register, list, remove), the state of phone notifications, and a
// test notification.
#include "api/DeviceRoutes.hpp"

#include "api/DeviceBodies.hpp"
#include "api/RouteHelpers.hpp"
#include "base/Uuid.hpp"
#include "core/Store.hpp"
#include "push/DeviceAccess.hpp"
#include "push/PushService.hpp"

namespace tarnwick {

namespace {

// The device stored under a token as written (any letter case); the token must be a valid one.
asio::awaitable<std::optional<Device>> storedDevice(std::shared_ptr<Store> store, std::string token) {
  std::string normalized = Store::normalizedDeviceToken(token);
  auto devices = co_await store->registeredDevices();
  auto found = devices.find(normalized);
  if (found == devices.end()) co_return std::nullopt;
  co_return found->second;
}

asio::awaitable<void> revokeRelay(std::shared_ptr<PushService> push, RelayRegistration registration) {
  std::vector<RelayRegistration> one;
  one.push_back(std::move(registration));
  co_await push->revoke(std::move(one));
}

asio::awaitable<void> sendTest(std::shared_ptr<PushService> push, Item item) {
  co_await push->enqueue(std::move(item), false);
}

}  // namespace

DeviceRoutes::DeviceRoutes(std::shared_ptr<Store> store, std::shared_ptr<PushService> push,
                           std::shared_ptr<Clock> clock, std::string macName)
    : store_(std::move(store)), push_(std::move(push)), clock_(std::move(clock)), macName_(std::move(macName)) {}

void DeviceRoutes::addTo(RouteTable& table) {
  table.add("POST", "/v1/devices", this, &DeviceRoutes::registerDevice);
  table.add("GET", "/v1/devices", this, &DeviceRoutes::devices);
  table.add("DELETE", "/v1/devices/{}", this, &DeviceRoutes::removeDevice);
  table.add("GET", "/v1/push-status", this, &DeviceRoutes::pushStatus);
  table.add("POST", "/v1/test-push", this, &DeviceRoutes::testPush);
}

asio::awaitable<HTTPResponse> DeviceRoutes::registerDevice(RouteCall call) {
  auto body = routes::decodeBody<deviceBodies::Registration>(call.request);
  auto store = store_;
  // A phone may renew only its own registration; it learns of no other, so another's is no device.
  auto stored = co_await storedDevice(store, body.apnsToken);
  if (!DeviceAccess::allowed(*call.identity, stored, DeviceAccess::Change::overwrite)) throw ServiceError::notFound();
  co_await store->registerDevice(std::move(body.apnsToken), std::move(body.name), body.sandbox, clock_->now(),
                                 call.identity->phoneID, std::move(body.relay));
  co_return routes::ok();
}

asio::awaitable<HTTPResponse> DeviceRoutes::devices(RouteCall) {
  auto list = co_await store_->listDevices();
  co_return HTTPResponse::json(200, list);
}

asio::awaitable<HTTPResponse> DeviceRoutes::removeDevice(RouteCall call) {
  std::string token = call.components.at(3);
  auto store = store_;
  auto stored = co_await storedDevice(store, token);
  if (!DeviceAccess::allowed(*call.identity, stored, DeviceAccess::Change::remove)) throw ServiceError::notFound();
  // Only the registration that was checked is removed: one the phone renewed meanwhile stays.
  co_await store->removeDevice(token, stored);
  if (push_ && stored && stored->relay) {
    auto revoke = revokeRelay(push_, *stored->relay);
    co_await routes::handOff(std::move(revoke));
  }
  co_return routes::ok();
}

asio::awaitable<HTTPResponse> DeviceRoutes::pushStatus(RouteCall) {
  if (push_) {
    PushAvailability availability = co_await push_->availability(clock_->now());
    co_return HTTPResponse::json(200, availability);
  }
  co_return HTTPResponse::json(200, PushAvailability{"off", 0});
}

// A notification that exists only on its way to the phones: never stored, listed or logged.
asio::awaitable<HTTPResponse> DeviceRoutes::testPush(RouteCall) {
  if (push_) {
    Item item;
    item.id = uuid::make();
    item.kind = Item::Kind::notify;
    item.title = "Tarnwick works";
    item.from = From{Agent::script, "Tarnwick", macName_, std::nullopt};
    item.status = Item::Status::info;
    item.createdAt = clock_->now();
    auto send = sendTest(push_, std::move(item));
    co_await routes::handOff(std::move(send));
  }
  co_return routes::ok();
}

}  // namespace tarnwick
