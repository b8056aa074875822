// Pairing a phone (a code shown on the Mac traded for a key of its own) and the Mac's list of paired
// phones. The phone-of-the-same-account pairing needs the tunnel, which this service does not run
// yet: until it does, that call does not exist here.
#include "api/RouteHelpers.hpp"
#include "api/RouteTable.hpp"
#include "api/Router.hpp"
#include "core/Presence.hpp"
#include "core/Store.hpp"
#include "push/PushService.hpp"

namespace tarnwick {

namespace {

constexpr std::string_view kPairReason = "pair a new phone with this Mac";

struct Pair {
  std::string code;
  std::string name;
  static Pair fromJson(const json::Reader& r) { return {r.req<std::string>("code"), r.req<std::string>("name")}; }
  void toJson(json::Writer& w) const { w.set("code", code).set("name", name); }
};

struct Removal {
  std::string nameOrID;
  static Removal fromJson(const json::Reader& r) { return {r.req<std::string>("nameOrID")}; }
  void toJson(json::Writer& w) const { w.set("nameOrID", nameOrID); }
};

HTTPResponse ok() { return HTTPResponse::json(200, json::Value{{"ok", true}}); }

asio::awaitable<HTTPResponse> pair(RouteCall call) {
  // Read leniently: whatever does not decode reaches the store as a wrong code, so it counts as an
  // attempt and against the pending code.
  auto body = routes::optionalBody<Pair>(call.request);
  std::optional<std::string> code, name;
  if (body) code = body->code, name = body->name;
  auto store = call.router.store();
  PairingResult result =
      co_await store->exchangePairingCode(std::move(code), std::move(name), call.router.config().name, call.router.now());
  co_return HTTPResponse::json(201, result);
}

// The tunnel's account pairing: without a tunnel manager there is nothing to prove membership
// against, and the body is not read.
asio::awaitable<HTTPResponse> pairAccount(RouteCall) {
  throw ServiceError::notFound();
  co_return HTTPResponse{};
}

asio::awaitable<HTTPResponse> pairingCode(RouteCall call) {
  std::string reason(kPairReason);
  bool confirmed = co_await Presence::confirm(std::move(reason));
  if (!confirmed) throw ServiceError::notConfirmed();
  auto store = call.router.store();
  PairingCode code = co_await store->issuePairingCode(call.router.now());
  co_return HTTPResponse::json(201, code);
}

asio::awaitable<HTTPResponse> pairedPhones(RouteCall call) {
  auto store = call.router.store();
  auto list = co_await store->listPhones();
  co_return HTTPResponse::json(200, list);
}

asio::awaitable<void> revokeRelays(std::shared_ptr<PushService> push, std::vector<RelayRegistration> registrations) {
  co_await push->revoke(std::move(registrations));
}

asio::awaitable<HTTPResponse> removePhone(RouteCall call) {
  auto body = routes::decodeBody<Removal>(call.request);
  auto store = call.router.store();
  auto devicesBefore = co_await store->registeredDevices();
  co_await store->removePhone(body.nameOrID);
  // The phones that disappeared would have their pinned tunnel keys revoked here; this service runs
  // no tunnel yet, so there are none.
  auto devicesAfter = co_await store->registeredDevices();
  auto registrations = routes::relayRegistrations(routes::removedDevices(devicesBefore, devicesAfter));
  if (auto push = call.router.push(); push && !registrations.empty()) {
    auto revoke = revokeRelays(push, std::move(registrations));
    co_await routes::handOff(std::move(revoke));
  }
  co_return ok();
}

}  // namespace

void addPairingRoutes(RouteTable& table) {
  table.add("POST", "/v1/pair", pair);
  table.add("POST", "/v1/pair/account", pairAccount);
  table.add("POST", "/v1/pair/code", pairingCode);
  table.add("GET", "/v1/phones", pairedPhones);
  table.add("POST", "/v1/phones/remove", removePhone);
}

}  // namespace tarnwick
