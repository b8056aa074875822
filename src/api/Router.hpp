#pragma once
// What answers every request of the HTTP API: the entry checks in front of the route table.
//
// handle(), in this order:
//  0. a WebSocket upgrade (Upgrades.hpp) is checked (400), authenticated (401) and, for a terminal,
//     looked up (404); an accepted one is handed back for the server to switch protocols;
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
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/RouteTable.hpp"
#include "base/Date.hpp"
#include "core/Identity.hpp"
#include "http/HTTPRequest.hpp"
#include "http/HTTPResponse.hpp"
#include "http/Handler.hpp"

namespace tarnwick {

class Store;
class CPUGuardCounts;

// The build library's answer for a GET under "/b/" (its decoded path).
using Downloads = std::function<asio::awaitable<HTTPResponse>(std::string path)>;
// Whether a phone terminal with exactly this id exists (asked after authentication; no -> 404).
using TerminalExists = std::function<asio::awaitable<bool>(std::string terminalId)>;

// What the composition may supply besides the store, the master key and the table.
struct RouterParts {
  std::shared_ptr<CPUGuardCounts> counts;  // none: requests are not counted
  Downloads downloads;                     // none: every GET under "/b/" is 404
  TerminalExists terminalExists;           // none: there are no terminals
  std::shared_ptr<Clock> clock;            // none: the store's clock, else the system clock
};

class Router final : public HTTPHandler {
 public:
  // The paths a paired phone may never use, whatever the method.
  static const std::vector<std::string_view>& macOnlyPaths();

  // No store: every request under "/v1" is 401.
  Router(std::shared_ptr<Store> store, std::string masterToken, std::shared_ptr<const RouteTable> routes,
         RouterParts parts = {});

  asio::awaitable<Reply> handle(HTTPRequest request) override;

  // The answer for a failure thrown while serving a request (the exception being handled). Rethrows
  // Cancelled.
  static HTTPResponse failure(std::exception_ptr error);

 private:
  // What the entry checks leave to do: a reply already made, or the endpoint's answer to await.
  struct Dispatch {
    std::unique_ptr<Reply> reply;
    asio::awaitable<HTTPResponse> answer;
    static Dispatch answered(Reply reply) { return Dispatch{std::make_unique<Reply>(std::move(reply)), {}}; }
  };
  asio::awaitable<Dispatch> prepare(HTTPRequest request) const;
  // Who made the request, by its bearer key (Store::authenticate); needs a store.
  asio::awaitable<Identity> authenticate(const HTTPRequest& request) const;
  asio::awaitable<Reply> upgrade(HTTPRequest request, websocket::Upgrade upgrade) const;

  std::shared_ptr<Store> store_;
  std::string master_;
  std::shared_ptr<const RouteTable> routes_;
  std::shared_ptr<CPUGuardCounts> counts_;
  Downloads downloads_;
  TerminalExists terminalExists_;
  std::shared_ptr<Clock> clock_;
};

}  // namespace tarnwick
