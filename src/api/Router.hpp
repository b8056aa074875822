#pragma once
// The value that answers every request of the HTTP API. The server builds one and hands every
// connection a copy; all members but the configuration are shared objects, so every copy reaches the
// same store and services. Services are optional members filled in as their subsystems land: a
// route whose service is absent answers 404 through the table (it is simply not registered) or
// checks for the member itself.
//
// handle(), in this order:
//  1. the target must read as URL components with neither scheme nor host, its path percent-decoding
//     to UTF-8 (used as it is, never normalised); otherwise 400 "bad_request";
//  2. the decoded path is counted for the processor guard;
//  3. POST "/v1/pair" and POST "/v1/pair/account" are served at once, with no key;
//  4. every path "/v1" or under "/v1/" needs a bearer key (Store::authenticate), else 401;
//  5. GET under "/b/" is a build download (no key); another method there is 404;
//  6. a paired phone on one of the Mac-only paths gets 401, whatever the method;
//  7. the query becomes a map: a name given twice or without "=" is 400;
//  8. the path is split at every "/" with empty pieces kept;
//  9. the route table picks the endpoint for the method and path; 10. none is 404.
// Failures: a ServiceError is its status and {"error": code}; a request body that does not decode is
// 400 (decodeBody in RouteHelpers.hpp); anything else is 500 "internal_error", including stored data
// that no longer decodes, which is never the caller's fault. Cancelled passes through (no answer).
#include <asio/awaitable.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/RouteTable.hpp"
#include "base/Date.hpp"
#include "core/Config.hpp"
#include "core/Identity.hpp"
#include "core/Models.hpp"
#include "http/Handler.hpp"
#include "http/HTTPRequest.hpp"
#include "http/HTTPResponse.hpp"

namespace tarnwick {

class Store;
class PushService;

// Seconds since the last keyboard or mouse input on the Mac, none when unknown. Called from any thread.
using IdleSeconds = std::function<std::optional<double>()>;
// The build library's answer for a GET under "/b/" (its path and the configuration).
using Downloads = std::function<asio::awaitable<HTTPResponse>(std::string path, Config config)>;

// What the composition may supply besides the store and the configuration; everything absent is
// built or left out as its comment says.
struct RouterParts {
  std::shared_ptr<PushService> push;   // none: no notification is ever sent
  IdleSeconds idleSeconds;             // none: the platform's idle time (X11 screen saver)
  Downloads downloads;                 // none: every GET under "/b/" is 404
  std::shared_ptr<Clock> clock;        // none: the store's clock, else the system clock
  const RouteTable* routes = nullptr;  // none: RouteTable::standard(); must outlive the router
};

class Router final : public HTTPHandler {
 public:
  // The paths a paired phone may never use, whatever the method.
  static const std::vector<std::string_view>& macOnlyPaths();

  Router(std::shared_ptr<Store> store, Config config, RouterParts parts = {});

  asio::awaitable<HTTPResponse> handle(HTTPRequest request) override;

  // A new item's request with its delivery decided for this caller: a phone (or a request that asks
  // for "phone" itself) always gets "phone"; otherwise the presence mode and the idle time decide.
  asio::awaitable<CreateRequest> routed(CreateRequest request, bool phoneIdentity) const;

  // The answer for a failure thrown while serving a request (the exception being handled). Rethrows
  // Cancelled.
  static HTTPResponse failure(std::exception_ptr error);

  const std::shared_ptr<Store>& store() const { return store_; }
  const Config& config() const { return config_; }
  const std::shared_ptr<PushService>& push() const { return push_; }
  const IdleSeconds& idleSeconds() const { return idleSeconds_; }
  const std::shared_ptr<Clock>& clock() const { return clock_; }
  Date now() const { return clock_->now(); }

 private:
  asio::awaitable<HTTPResponse> serve(HTTPRequest request) const;

  std::shared_ptr<Store> store_;
  Config config_;
  std::shared_ptr<PushService> push_;
  IdleSeconds idleSeconds_;
  Downloads downloads_;
  std::shared_ptr<Clock> clock_;
  const RouteTable* routes_;
};

// Everything an endpoint gets: the request, who made it (absent only for the two pairing calls that
// need no key), the query map, the decoded path with its pieces, and a copy of the router for its
// services.
struct RouteCall {
  HTTPRequest request;
  std::optional<Identity> identity;
  std::string path;
  std::map<std::string, std::string> query;
  std::vector<std::string> components;
  Router router;

  bool fromPhone() const { return identity && identity->isPhone(); }
  bool fromMac() const { return identity && identity->isMac(); }
};

}  // namespace tarnwick
