#pragma once
// The endpoints of the HTTP API, one table that every family of routes adds itself to.
//
// Adding a family of routes (inbox, pairing, presence, ...):
//  1. Write src/api/<Family>Routes.cpp with one function
//         void add<Family>Routes(RouteTable& table);
//     that calls table.add(method, pattern, handler) once per endpoint. A handler is a plain function
//     (or a lambda without captures) taking the RouteCall by value:
//         asio::awaitable<HTTPResponse> items(RouteCall call) { ... co_return HTTPResponse::json(200, x); }
//     It reads call.identity, call.query, call.components and the router's services through
//     call.router, decodes its body with decodeBody<T>(call.request) (RouteHelpers.hpp, so a body that
//     does not decode is the caller's 400) and reports every failure by throwing: a ServiceError
//     becomes its status, anything else 500 "internal_error".
//  2. Add one line X(<Family>) to TARNWICK_ROUTE_FAMILIES in src/api/RouteFamilies.hpp.
// Nothing else changes: Router.handle authenticates, refuses phones on the Mac-only paths, checks the
// query and answers 404 for whatever no endpoint takes.
//
// Patterns: a fixed path ("/v1/phones") matches the whole decoded path exactly and case-sensitively.
// A pattern with holes matches the path split at every "/" (empty pieces kept) piece by piece, with
// the same number of pieces: "{}" takes any one piece, the empty one included, and "{agent}" takes
// only an agent's wire name ("claude", "codex", ...); every other piece must be equal. So
// "/v1/items/{}/wait" has five pieces: "", "v1", "items", the id and "wait". An endpoint checks its
// own ids (an empty one, a number) and throws ServiceError::notFound when it takes none.
// Fixed paths are tried before patterns. Registering the same method and pattern twice is a
// programming error and throws std::logic_error when the table is built.
#include <asio/awaitable.hpp>

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/HTTPResponse.hpp"

namespace tarnwick {

struct RouteCall;

class RouteTable {
 public:
  using Handler = asio::awaitable<HTTPResponse> (*)(RouteCall call);

  void add(std::string_view method, std::string_view pattern, Handler handler);

  // The endpoint for a method and a decoded path (with its pieces), or nullptr when none takes it.
  Handler find(std::string_view method, std::string_view path, const std::vector<std::string>& components) const;

  size_t size() const { return fixed_.size() + patterns_.size(); }

  // Every family of RouteFamilies.hpp added to one table; built once.
  static const RouteTable& standard();

 private:
  struct Pattern {
    std::string method;
    std::string text;
    std::vector<std::string> pieces;
    Handler handler;
  };
  std::map<std::pair<std::string, std::string>, Handler, std::less<>> fixed_;
  std::vector<Pattern> patterns_;
};

// The path split at every "/", with no limit and empty pieces kept: "/v1/items/abc/wait" gives
// "", "v1", "items", "abc", "wait"; a trailing "/" adds an empty last piece.
std::vector<std::string> splitPath(std::string_view path);

}  // namespace tarnwick
