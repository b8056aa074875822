#pragma once
// The endpoints of the HTTP API: one table that every family of routes adds itself to.
//
// Adding a family of routes (inbox, pairing, presence, ...):
//  1. Write src/api/<Family>Routes.hpp/.cpp: a class constructed with exactly the services its
//     endpoints use, with one member coroutine per endpoint taking the RouteCall by value
//         asio::awaitable<HTTPResponse> items(RouteCall call) { ... co_return HTTPResponse::json(200, x); }
//     and `void addTo(RouteTable& table)` that calls table.add(method, pattern, this, &Family::items)
//     once per endpoint. An endpoint reads call.identity, call.query and call.components, decodes its
//     body with decodeBody<T>(call.request) (RouteHelpers.hpp, so a body that does not decode is the
//     caller's 400) and reports every failure by throwing: a ServiceError becomes its status,
//     anything else 500 "internal_error".
//  2. Add one line to the build of the subsystem that owns it (src/server/*Module.cpp):
//     module.install<Family>(services it needs).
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
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/Identity.hpp"
#include "http/HTTPRequest.hpp"
#include "http/HTTPResponse.hpp"

namespace tarnwick {

// Everything an endpoint gets: the request, who made it (absent only for the two pairing calls that
// need no key), the query map, and the decoded path with its pieces.
struct RouteCall {
  HTTPRequest request;
  std::optional<Identity> identity;
  std::string path;
  std::map<std::string, std::string> query;
  std::vector<std::string> components;

  bool fromPhone() const { return identity && identity->isPhone(); }
  bool fromMac() const { return identity && identity->isMac(); }
};

class RouteTable {
 public:
  using Handler = std::function<asio::awaitable<HTTPResponse>(RouteCall call)>;
  template <class Family>
  using Member = asio::awaitable<HTTPResponse> (Family::*)(RouteCall call);

  void add(std::string_view method, std::string_view pattern, Handler handler);

  // An endpoint that is a member coroutine of a family the table keeps (see install).
  template <class Family>
  void add(std::string_view method, std::string_view pattern, Family* family, Member<Family> member) {
    // Not a coroutine: it only starts the member's, whose frame holds `family`; the table keeps the
    // family alive for as long as it can be called.
    add(method, pattern, Handler([family, member](RouteCall call) { return (family->*member)(std::move(call)); }));
  }

  // Builds a family, lets it add its endpoints and keeps it for the life of the table.
  template <class Family, class... Args>
  std::shared_ptr<Family> install(Args&&... args) {
    auto family = std::make_shared<Family>(std::forward<Args>(args)...);
    family->addTo(*this);
    families_.push_back(family);
    return family;
  }

  // The endpoint for a method and a decoded path (with its pieces), or nullptr when none takes it.
  const Handler* find(std::string_view method, std::string_view path, const std::vector<std::string>& components) const;

  size_t size() const { return fixed_.size() + patterns_.size(); }

 private:
  struct Pattern {
    std::string method;
    std::string text;
    std::vector<std::string> pieces;
    Handler handler;
  };
  std::map<std::pair<std::string, std::string>, Handler, std::less<>> fixed_;
  std::vector<Pattern> patterns_;
  std::vector<std::shared_ptr<void>> families_;
};

// The path split at every "/", with no limit and empty pieces kept: "/v1/items/abc/wait" gives
// "", "v1", "items", "abc", "wait"; a trailing "/" adds an empty last piece.
std::vector<std::string> splitPath(std::string_view path);

}  // namespace tarnwick
