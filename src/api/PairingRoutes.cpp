// Pairing a phone (a code shown on the Mac traded for a key of its own) and the Mac's list of paired
// phones. The phone-of-the-same-account pairing needs the tunnel, which this service does not run
// yet: until it does, that call does not exist here.
#include "api/PairingRoutes.hpp"

#include <algorithm>

#include "api/PairingBodies.hpp"
#include "api/RouteHelpers.hpp"
#include "connect/Direct.hpp"
#include "connect/DirectSlot.hpp"
#include "core/Presence.hpp"
#include "core/Store.hpp"
#include "push/PushService.hpp"

namespace tarnwick {

namespace {

constexpr std::string_view kPairReason = "pair a new phone with this Mac";

asio::awaitable<void> revokeRelays(std::shared_ptr<PushService> push, std::vector<RelayRegistration> registrations) {
  co_await push->revoke(std::move(registrations));
}

}  // namespace

PairingRoutes::PairingRoutes(std::shared_ptr<Store> store, std::shared_ptr<PushService> push,
                             std::shared_ptr<const Presence> presence, std::shared_ptr<Clock> clock,
                             std::string macName, std::shared_ptr<const connect::DirectSlot> direct)
    : store_(std::move(store)),
      push_(std::move(push)),
      presence_(std::move(presence)),
      clock_(std::move(clock)),
      macName_(std::move(macName)),
      direct_(std::move(direct)) {}

void PairingRoutes::addTo(RouteTable& table) {
  table.add("POST", "/v1/pair", this, &PairingRoutes::pair);
  table.add("POST", "/v1/pair/account", this, &PairingRoutes::pairAccount);
  table.add("POST", "/v1/pair/code", this, &PairingRoutes::pairingCode);
  table.add("GET", "/v1/phones", this, &PairingRoutes::pairedPhones);
  table.add("POST", "/v1/phones/remove", this, &PairingRoutes::removePhone);
}

asio::awaitable<HTTPResponse> PairingRoutes::pair(RouteCall call) {
  // Read leniently: whatever does not decode reaches the store as a wrong code, so it counts as an
  // attempt and against the pending code.
  auto body = routes::optionalBody<pairingBodies::Pair>(call.request);
  std::optional<std::string> code, name;
  if (body) code = body->code, name = body->name;
  std::string macName = macName_;
  PairingResult result =
      co_await store_->exchangePairingCode(std::move(code), std::move(name), std::move(macName), clock_->now());
  co_return HTTPResponse::json(201, result);
}

// The tunnel's account pairing: without a tunnel manager there is nothing to prove membership
// against, and the body is not read.
asio::awaitable<HTTPResponse> PairingRoutes::pairAccount(RouteCall) {
  throw ServiceError::notFound();
  co_return HTTPResponse{};
}

asio::awaitable<HTTPResponse> PairingRoutes::pairingCode(RouteCall) {
  std::string reason(kPairReason);
  bool confirmed = co_await presence_->confirm(std::move(reason));
  if (!confirmed) throw ServiceError::notConfirmed();
  PairingCode code = co_await store_->issuePairingCode(clock_->now());
  co_return HTTPResponse::json(201, code);
}

asio::awaitable<HTTPResponse> PairingRoutes::pairedPhones(RouteCall) {
  auto list = co_await store_->listPhones();
  co_return HTTPResponse::json(200, list);
}

asio::awaitable<HTTPResponse> PairingRoutes::removePhone(RouteCall call) {
  auto body = routes::decodeBody<pairingBodies::Removal>(call.request);
  auto store = store_;
  auto devicesBefore = co_await store->registeredDevices();
  auto phonesBefore = co_await store->listPhones();
  co_await store->removePhone(body.nameOrID);
  auto phonesAfter = co_await store->listPhones();
  // The tunnel keys pinned for each phone that disappeared are revoked and its peer closed.
  if (auto direct = direct_ ? direct_->get() : nullptr) {
    for (const auto& phone : phonesBefore) {
      bool kept = std::any_of(phonesAfter.begin(), phonesAfter.end(), [&](const auto& p) { return p.id == phone.id; });
      if (!kept) direct->revoke(phone.id);
    }
  }
  auto devicesAfter = co_await store->registeredDevices();
  auto registrations = routes::relayRegistrations(routes::removedDevices(devicesBefore, devicesAfter));
  if (push_ && !registrations.empty()) {
    auto revoke = revokeRelays(push_, std::move(registrations));
    co_await routes::handOff(std::move(revoke));
  }
  co_return routes::ok();
}

}  // namespace tarnwick
