#include "api/Router.hpp"

#include <algorithm>

#include "api/Upgrades.hpp"
#include "core/CPUGuardCounts.hpp"
#include "core/ServiceError.hpp"
#include "core/Store.hpp"
#include "http/Target.hpp"

namespace tarnwick {

namespace {

constexpr std::string_view kPairPath = "/v1/pair";
constexpr std::string_view kPairAccountPath = "/v1/pair/account";
constexpr std::string_view kDownloadsPrefix = "/b/";

bool underV1(std::string_view path) { return path == "/v1" || path.starts_with("/v1/"); }

// The query items as a map: a name given twice, or one without "=" (an empty piece such as the middle
// of "a=1&&b=2" included), refuses the request; "name=" is the empty value.
std::map<std::string, std::string> queryMap(const std::vector<TargetComponents::QueryItem>& items) {
  std::map<std::string, std::string> out;
  for (const auto& item : items) {
    if (!item.value || !out.emplace(item.name, *item.value).second) throw ServiceError::badRequest();
  }
  return out;
}

}  // namespace

const std::vector<std::string_view>& Router::macOnlyPaths() {
  static const std::vector<std::string_view> paths{
      "/v1/pair/code",      "/v1/phones",        "/v1/phones/remove",  "/v1/builds/publish", "/v1/runs",
      "/v1/direct",         "/v1/direct/invite", "/v1/direct/revoke",  "/v1/account",        "/v1/account/code",
      "/v1/account/verify", "/v1/account/apple", "/v1/account/remove", "/v1/account/delete",
  };
  return paths;
}

Router::Router(std::shared_ptr<Store> store, std::string masterToken, std::shared_ptr<const RouteTable> routes,
               RouterParts parts)
    : store_(std::move(store)),
      master_(std::move(masterToken)),
      routes_(routes ? std::move(routes) : std::make_shared<const RouteTable>()),
      counts_(std::move(parts.counts)),
      downloads_(std::move(parts.downloads)),
      terminalExists_(std::move(parts.terminalExists)),
      clock_(parts.clock ? std::move(parts.clock)
             : store_    ? store_->clock()
                         : Clock::system()) {}

// Only this small frame (and the endpoint's own) stays while an endpoint runs: everything the entry
// checks needed lives in prepare's frame, which is gone by then. A long poll holds little.
asio::awaitable<Reply> Router::handle(HTTPRequest request) {
  std::exception_ptr error;
  try {
    Dispatch dispatch = co_await prepare(std::move(request));
    if (dispatch.reply) co_return std::move(*dispatch.reply);
    HTTPResponse response = co_await std::move(dispatch.answer);
    co_return Reply::answer(std::move(response));
  } catch (...) {
    error = std::current_exception();
  }
  co_return Reply::answer(failure(error));
}

HTTPResponse Router::failure(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const Cancelled&) {
    throw;
  } catch (const ServiceError& e) {
    return HTTPResponse::error(e);
  } catch (...) {  // expected: answered 500
    // Files, processes, encoding, stored data that no longer decodes, a slip in a route: none of it
    // is the caller's doing and none of its text reaches the caller.
    return HTTPResponse::json(500, std::map<std::string, std::string>{{"error", "internal_error"}});
  }
}

asio::awaitable<Identity> Router::authenticate(const HTTPRequest& request) const {
  // Not a coroutine: the store's takes its arguments by value, so nothing here outlives the call.
  std::optional<std::string> header = request.header("authorization");
  std::string master = master_;
  Date at = clock_->now();
  return store_->authenticate(std::move(header), std::move(master), at);
}

asio::awaitable<Reply> Router::upgrade(HTTPRequest request, websocket::Upgrade up) const {
  bool known = false;
  if (store_) {
    try {
      // Both streams act as the developer (the screen's input, a shell's keys), so only a paired
      // phone may open them: the master token is what every local agent holds.
      Identity who = co_await authenticate(request);
      known = who.isPhone();
    } catch (const Cancelled&) {
      throw;
    } catch (...) {  // expected: a failed authentication refuses the stream
      known = false;
    }
  }
  if (!known) throw ServiceError::unauthorized();
  if (up.kind == websocket::Upgrade::Kind::terminal) {
    bool exists = false;
    if (terminalExists_) {
      try {
        auto lookup = terminalExists_(up.terminalId);
        exists = co_await std::move(lookup);
      } catch (const Cancelled&) {
        throw;
      } catch (...) {  // expected: a terminal that cannot be looked up is not there
        exists = false;
      }
    }
    if (!exists) throw ServiceError::notFound();
  }
  co_return Reply::upgradeTo(std::move(up), std::move(request));
}

asio::awaitable<Router::Dispatch> Router::prepare(HTTPRequest request) const {
  // The target, parsed once for the upgrade check and the routes.
  auto target = parseTarget(request.target);

  // 0. A WebSocket stream, checked before anyone is authenticated.
  std::optional<websocket::Upgrade> up = upgradeFor(request, target);
  if (up) {
    auto switching = upgrade(std::move(request), std::move(*up));
    Reply reply = co_await std::move(switching);
    co_return Dispatch::answered(std::move(reply));
  }

  // 1. One that begins with "//" names a host.
  if (!target || request.target.starts_with("//")) throw ServiceError::badRequest();
  std::string path = std::move(target->path);

  // 2. Counted for the processor guard, authenticated or not.
  if (counts_) counts_->count(path);

  std::vector<std::string> components = splitPath(path);

  // 3. The two pairing calls a phone makes before it has a key; their query is not looked at.
  if (request.method == "POST" && (path == kPairPath || path == kPairAccountPath)) {
    const auto* handler = routes_->find(request.method, path, components);
    if (!handler) throw ServiceError::notFound();
    RouteCall call{std::move(request), std::nullopt, std::move(path), {}, std::move(components)};
    co_return Dispatch{nullptr, (*handler)(std::move(call))};
  }

  // 4. Every other path under "/v1" needs a key, whether or not an endpoint serves it.
  std::optional<Identity> identity;
  if (underV1(path)) {
    if (!store_) throw ServiceError::unauthorized();
    Identity who = co_await authenticate(request);
    identity = who;
  }

  // 5. Published builds are fetched without a key.
  if (path.starts_with(kDownloadsPrefix)) {
    if (request.method != "GET" || !downloads_) throw ServiceError::notFound();
    co_return Dispatch{nullptr, downloads_(path)};
  }

  // 6. Paths that only the Mac itself may use.
  if (identity && identity->isPhone()) {
    const auto& macOnly = macOnlyPaths();
    if (std::find(macOnly.begin(), macOnly.end(), path) != macOnly.end()) throw ServiceError::unauthorized();
  }

  // 7. The query map, checked for every path, served or not.
  auto query = queryMap(target->queryItems);

  // 8-10. The endpoint, or 404.
  const auto* handler = routes_->find(request.method, path, components);
  if (!handler) throw ServiceError::notFound();
  RouteCall call{std::move(request), std::move(identity), std::move(path), std::move(query), std::move(components)};
  // The endpoint's coroutine, not yet started: its frame holds the call from here on.
  co_return Dispatch{nullptr, (*handler)(std::move(call))};
}

}  // namespace tarnwick
