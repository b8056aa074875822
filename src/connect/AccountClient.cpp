#include "connect/AccountClient.hpp"

#include <utility>

#include "client/Outbound.hpp"
#include "connect/IceURLs.hpp"
#include "core/ServiceError.hpp"

namespace tarnwick::connect {

namespace {

outbound::Response performAccountCall(const outbound::Request& request) { return outbound::perform(request); }

json::Value stringObject(std::initializer_list<std::pair<const char*, std::string>> members) {
  json::Value v = json::Value::object();
  for (const auto& [key, value] : members) v[key] = value;
  return v;
}

}  // namespace

AccountClient::AccountClient(std::string base, std::shared_ptr<const DeviceIdentity> identity, Executor blocking,
                             std::chrono::milliseconds timeout, std::optional<CancelToken> stop)
    : signer_(std::move(base), std::move(identity), std::move(blocking),
              SignalingClient::Options{.request = timeout, .stop = std::move(stop)}),
      timeout_(timeout) {}

bool AccountClient::isDeviceId(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

asio::awaitable<std::string> AccountClient::call(std::string method, std::string path, std::optional<json::Value> body,
                                                 bool sign) const {
  std::string bytes = body ? json::encode(*body) : std::string();
  outbound::Request r;
  if (sign) {
    r = signer_.request(method, path, std::move(bytes));
  } else {
    r.url = signer_.base() + path;
    r.method = method;
    r.protocols = "https,http";
    r.pathAsIs = true;
    r.cancel = signer_.options().stop ? signer_.options().stop->child() : CancelToken();
    if (!bytes.empty()) {
      r.headers.emplace_back("content-type", "application/json");
      r.body = std::move(bytes);
    } else {
      r.headers.emplace_back("content-type", "");
    }
  }
  r.idleTimeout = timeout_;
  int status = 0;
  std::string answerBody;
  try {
    auto send = [r = std::move(r)] { return performAccountCall(r); };
    auto answer = co_await offload(signer_.blocking(), std::move(send));
    status = answer.status;
    answerBody = std::move(answer.body);
  } catch (const outbound::Error& e) {
    if (e.kind() != outbound::Error::Kind::notHTTP) throw;  // no answer at all: the transport's failure
  }
  if (status >= 200 && status <= 299) co_return answerBody;
  std::string code;
  auto value = json::tryParse(answerBody);
  if (value && value->is_object()) {
    if (const std::string* text = json::textOf(json::member(*value, "error"))) code = *text;
  }
  throw AccountError::from(code, status);
}

asio::awaitable<void> AccountClient::requestCode(std::string email) const {
  std::optional<json::Value> body = stringObject({{"email", std::move(email)}});
  std::string method = "POST";
  std::string path = "/v1/auth/email/start";
  auto answer = co_await call(method, path, std::move(body), false);
  (void)answer;
}

asio::awaitable<AccountSummary> AccountClient::verify(std::string email, std::string code, std::string kind,
                                                      std::string name) const {
  std::optional<json::Value> body = stringObject(
      {{"email", std::move(email)}, {"code", std::move(code)}, {"kind", std::move(kind)}, {"name", std::move(name)}});
  std::string method = "POST";
  std::string path = "/v1/auth/email/verify";
  auto answer = co_await call(method, path, std::move(body), true);
  co_return json::decode<AccountSummary>(answer);
}

asio::awaitable<AccountSummary> AccountClient::signInWithApple(std::string identityToken, std::string kind,
                                                               std::string name) const {
  std::optional<json::Value> body =
      stringObject({{"identityToken", std::move(identityToken)}, {"kind", std::move(kind)}, {"name", std::move(name)}});
  std::string method = "POST";
  std::string path = "/v1/auth/apple";
  auto answer = co_await call(method, path, std::move(body), true);
  co_return json::decode<AccountSummary>(answer);
}

asio::awaitable<AccountSummary> AccountClient::me() const {
  std::string method = "GET";
  std::string path = "/v1/me";
  std::optional<json::Value> none;
  auto answer = co_await call(method, path, std::move(none), true);
  co_return json::decode<AccountSummary>(answer);
}

std::vector<std::string> AccountClient::relayServers(std::string_view answer) {
  json::Value value = json::parse(answer);
  std::vector<json::Value> servers;
  const json::Value* list = value.is_object() ? json::member(value, "iceServers") : nullptr;
  if (list && list->is_array()) {
    bool allObjects = true;
    for (const auto& s : *list) allObjects = allObjects && s.is_object();
    if (allObjects) servers.assign(list->begin(), list->end());
  }
  return iceURLs::convert(servers);
}

asio::awaitable<std::vector<std::string>> AccountClient::turn() const {
  std::string method = "GET";
  std::string path = "/v1/turn";
  std::optional<json::Value> none;
  auto answer = co_await call(method, path, std::move(none), true);
  co_return relayServers(answer);
}

asio::awaitable<void> AccountClient::rename(std::string device, std::string name) const {
  if (!isDeviceId(device)) throw ServiceError::badRequest();
  std::optional<json::Value> body = stringObject({{"name", std::move(name)}});
  std::string method = "PATCH";
  std::string path = "/v1/devices/" + device;
  auto answer = co_await call(method, path, std::move(body), true);
  (void)answer;
}

asio::awaitable<void> AccountClient::remove(std::string device) const {
  if (!isDeviceId(device)) throw ServiceError::badRequest();
  std::string method = "DELETE";
  std::string path = "/v1/devices/" + device;
  std::optional<json::Value> none;
  auto answer = co_await call(method, path, std::move(none), true);
  (void)answer;
}

asio::awaitable<void> AccountClient::deleteAccount() const {
  std::string method = "DELETE";
  std::string path = "/v1/me";
  std::optional<json::Value> none;
  auto answer = co_await call(method, path, std::move(none), true);
  (void)answer;
}

}  // namespace tarnwick::connect
