// The tunnel's routes and the account routes. The account calls go out through the account client,
// which runs them on the blocking pool; the sealed saves of the pinned keys go there too.
#include "api/DirectRoutes.hpp"

#include "api/DirectBodies.hpp"
#include "api/RouteHelpers.hpp"
#include "base/Base64.hpp"
#include "connect/AccountClient.hpp"
#include "connect/AccountError.hpp"
#include "connect/DeviceIdentity.hpp"
#include "connect/Direct.hpp"
#include "connect/DirectSlot.hpp"
#include "core/Presence.hpp"
#include "core/Store.hpp"

namespace tarnwick {

namespace {

constexpr std::string_view kInviteReason = "pair a new phone with this Mac";
constexpr std::string_view kSignInReason = "sign this computer in to an account";
constexpr size_t kRevokePrefix = 6;

json::Value stringPair(std::string_view key, std::string value) {
  json::Value v = json::Value::object();
  v[std::string(key)] = std::move(value);
  return v;
}

std::string field(const std::map<std::string, std::string>& map, const std::string& key) {
  auto it = map.find(key);
  return it == map.end() ? std::string() : it->second;
}

}  // namespace

// --- the tunnel ------------------------------------------------------------------------------------

asio::awaitable<void> removeReplacedPhone(std::shared_ptr<Store> store, std::shared_ptr<connect::Direct> direct,
                                          std::string phoneID) {
  bool removed = false;
  try {
    auto removing = store->removePhone(phoneID);
    co_await std::move(removing);
    removed = true;
  } catch (const std::exception&) {
    // Gone already, or not removable: the new pairing stands either way.
  }
  if (removed) direct->record("replaced phone " + phoneID.substr(0, 8));
}

DirectRoutes::DirectRoutes(std::shared_ptr<Store> store, std::shared_ptr<const Presence> presence,
                           std::shared_ptr<Clock> clock, std::string macName,
                           std::shared_ptr<const connect::DirectSlot> direct)
    : store_(std::move(store)),
      presence_(std::move(presence)),
      clock_(std::move(clock)),
      macName_(std::move(macName)),
      direct_(std::move(direct)) {}

void DirectRoutes::addTo(RouteTable& table) {
  table.add("GET", "/v1/direct", this, &DirectRoutes::status);
  table.add("POST", "/v1/direct/pin", this, &DirectRoutes::pin);
  table.add("POST", "/v1/direct/invite", this, &DirectRoutes::invite);
  table.add("POST", "/v1/direct/revoke", this, &DirectRoutes::revoke);
}

asio::awaitable<HTTPResponse> DirectRoutes::status(RouteCall) {
  auto direct = direct_ ? direct_->get() : nullptr;
  if (!direct) co_return HTTPResponse::json(200, connect::Direct::Status{}.toJson());
  co_return HTTPResponse(direct->statusJson(), "application/json", 200);
}

asio::awaitable<HTTPResponse> DirectRoutes::pin(RouteCall call) {
  if (!call.fromPhone()) throw ServiceError::unauthorized();
  auto direct = direct_ ? direct_->get() : nullptr;
  if (!direct) throw ServiceError::notFound();
  auto body = routes::decodeBody<directBodies::Pin>(call.request);
  auto key = base64::decode(body.publicKey);
  if (!key || key->size() != 65 || static_cast<unsigned char>((*key)[0]) != 4) throw ServiceError::badRequest();
  const std::string caller = *call.identity->phoneID;

  auto store = store_;
  auto phones = co_await store->listPhones();
  std::string name = "iPhone";
  for (const auto& phone : phones)
    if (phone.id == caller) {
      name = phone.name;
      break;
    }

  // A key another paired phone pinned: that phone is this one paired again, so it goes.
  const std::string deviceId = connect::DeviceIdentity::id(*key);
  std::optional<std::string> displaced;
  for (const auto& pinned : direct->peers()->all())
    if (pinned.id == deviceId) {
      if (pinned.phoneID && *pinned.phoneID != caller) displaced = pinned.phoneID;
      break;
    }
  if (displaced) {
    auto removing = removeReplacedPhone(store, direct, *displaced);
    co_await std::move(removing);
  }

  auto pinning = direct->pin(*key, name, caller);
  co_await std::move(pinning);
  direct->record("pinned " + deviceId.substr(0, 8) + " for " + name);
  co_return HTTPResponse::json(200, direct->details().toJson());
}

asio::awaitable<HTTPResponse> DirectRoutes::invite(RouteCall) {
  auto direct = direct_ ? direct_->get() : nullptr;
  if (!direct) throw ServiceError::notFound();
  std::string reason(kInviteReason);
  bool confirmed = co_await presence_->confirm(std::move(reason));
  if (!confirmed) throw ServiceError::notConfirmed();
  auto store = store_;
  PairingCode code = co_await store->issuePairingCode(clock_->now());
  json::Value answer = json::Value::object();
  answer["code"] = code.code;
  answer["link"] = direct->invite(code.code, macName_);
  co_return HTTPResponse::json(201, answer);
}

asio::awaitable<HTTPResponse> DirectRoutes::revoke(RouteCall call) {
  auto direct = direct_ ? direct_->get() : nullptr;
  if (!direct) throw ServiceError::notFound();
  auto body = routes::decodeBody<directBodies::Revoke>(call.request);
  std::optional<std::string> found;
  for (const auto& pinned : direct->peers()->all()) {
    bool matches = pinned.id == body.id || (body.id.size() >= kRevokePrefix && pinned.id.starts_with(body.id));
    if (matches) {
      found = pinned.id;
      break;
    }
  }
  if (!found) throw ServiceError::notFound();
  auto revoking = direct->revokeKey(*found);
  co_await std::move(revoking);
  co_return HTTPResponse::json(200, stringPair("revoked", *found));
}

// --- the account -----------------------------------------------------------------------------------

DirectAccountRoutes::DirectAccountRoutes(std::shared_ptr<const Presence> presence, std::string macName,
                                         std::shared_ptr<const connect::DirectSlot> direct)
    : presence_(std::move(presence)), macName_(std::move(macName)), direct_(std::move(direct)) {}

void DirectAccountRoutes::addTo(RouteTable& table) {
  table.add("GET", "/v1/account", this, &DirectAccountRoutes::summary);
  table.add("POST", "/v1/account/code", this, &DirectAccountRoutes::code);
  // Not coroutines: each starts the member's, whose frame holds `this` (kept by the table).
  const std::pair<std::string_view, Change> changes[] = {{"/v1/account/verify", Change::verify},
                                                         {"/v1/account/apple", Change::apple},
                                                         {"/v1/account/remove", Change::remove},
                                                         {"/v1/account/delete", Change::deleteAccount}};
  for (const auto& [path, change] : changes)
    table.add("POST", path,
              RouteTable::Handler([this, change](RouteCall call) { return changed(std::move(call), change); }));
}

std::map<std::string, std::string> DirectAccountRoutes::fields(std::string_view body) {
  std::map<std::string, std::string> out;
  auto value = json::tryParse(body);
  if (!value || !value->is_object()) return out;
  for (const auto& [key, member] : value->items()) {
    if (!member.is_string()) return {};
    out[key] = member.get<std::string>();
  }
  return out;
}

asio::awaitable<HTTPResponse> DirectAccountRoutes::accountClause(asio::awaitable<HTTPResponse> work) {
  std::optional<std::string> refused;
  try {
    HTTPResponse answer = co_await std::move(work);
    co_return answer;
  } catch (const connect::AccountError& e) {
    refused = std::string(e.wireCode());
  }
  co_return HTTPResponse::json(200, stringPair("error", *refused));
}

std::shared_ptr<connect::Direct> DirectAccountRoutes::direct() const {
  auto direct = direct_ ? direct_->get() : nullptr;
  if (!direct) throw ServiceError::notFound();
  return direct;
}

asio::awaitable<void> DirectAccountRoutes::confirmSignIn() {
  // Whoever holds the master token could otherwise tie this computer to an account of their own,
  // whose phones then pair without a code.
  std::string reason(kSignInReason);
  bool confirmed = co_await presence_->confirm(std::move(reason));
  if (!confirmed) throw ServiceError::notConfirmed();
}

asio::awaitable<HTTPResponse> DirectAccountRoutes::summaryHere(std::shared_ptr<connect::Direct> direct) {
  direct->forgetAccountCache();
  auto asking = direct->accountSummary(true);
  auto summary = co_await std::move(asking);
  if (!summary) {
    json::Value out = json::Value::object();
    out["signedIn"] = false;
    co_return HTTPResponse::json(200, out);
  }
  co_return HTTPResponse::json(200, *summary);
}

asio::awaitable<HTTPResponse> DirectAccountRoutes::codeHere(std::shared_ptr<connect::Direct> direct,
                                                            std::string email) {
  connect::AccountClient client = direct->account();
  auto asking = client.requestCode(std::move(email));
  co_await std::move(asking);
  json::Value out = json::Value::object();
  out["sent"] = true;
  co_return HTTPResponse::json(202, out);
}

asio::awaitable<HTTPResponse> DirectAccountRoutes::changeHere(std::shared_ptr<connect::Direct> direct, Change change,
                                                              std::map<std::string, std::string> map) {
  connect::AccountClient client = direct->account();
  // What the sign-in calls answer is not used: the summary is asked afresh below.
  switch (change) {
    case Change::verify: {
      auto asking = client.verify(field(map, "email"), field(map, "code"), "mac", macName_);
      auto ignored = co_await std::move(asking);
      (void)ignored;
      break;
    }
    case Change::apple: {
      auto asking = client.signInWithApple(field(map, "identityToken"), "mac", macName_);
      auto ignored = co_await std::move(asking);
      (void)ignored;
      break;
    }
    case Change::remove: {
      auto asking = client.remove(field(map, "id"));
      co_await std::move(asking);
      break;
    }
    case Change::deleteAccount: {
      auto asking = client.deleteAccount();
      co_await std::move(asking);
      break;
    }
  }
  auto answer = summaryHere(direct);
  HTTPResponse result = co_await std::move(answer);
  co_return result;
}

asio::awaitable<HTTPResponse> DirectAccountRoutes::changed(RouteCall call, Change change) {
  auto d = direct();
  auto map = fields(call.request.body);
  if (change == Change::verify || change == Change::apple) {
    auto confirming = confirmSignIn();
    co_await std::move(confirming);
  }
  auto work = accountClause(changeHere(d, change, std::move(map)));
  HTTPResponse result = co_await std::move(work);
  co_return result;
}

asio::awaitable<HTTPResponse> DirectAccountRoutes::summary(RouteCall) {
  auto d = direct();
  auto work = accountClause(summaryHere(d));
  HTTPResponse result = co_await std::move(work);
  co_return result;
}

asio::awaitable<HTTPResponse> DirectAccountRoutes::code(RouteCall call) {
  auto d = direct();
  auto map = fields(call.request.body);
  auto work = accountClause(codeHere(d, field(map, "email")));
  HTTPResponse result = co_await std::move(work);
  co_return result;
}

}  // namespace tarnwick
