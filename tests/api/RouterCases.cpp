#include "RouterCases.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "api/RouteHelpers.hpp"
#include "api/Router.hpp"

namespace tarnwick::test {

namespace {

asio::awaitable<HTTPResponse> probe(RouteCall call) {
  std::string who = !call.identity ? "none" : call.identity->isMac() ? "mac" : "phone";
  std::string query;
  for (const auto& [k, v] : call.query) query += k + "=" + v + ";";
  co_return HTTPResponse(who + " " + call.path + " " + query + " " + std::to_string(call.components.size()),
                         "text/plain", 200);
}

struct Named {
  std::string name;
  static Named fromJson(const json::Reader& r) { return {r.req<std::string>("name")}; }
  void toJson(json::Writer& w) const { w.set("name", name); }
};

asio::awaitable<HTTPResponse> notWaiting(RouteCall call) {
  (void)call;
  throw ServiceError::notWaiting();
  co_return HTTPResponse();
}
asio::awaitable<HTTPResponse> startFailed(RouteCall call) {
  (void)call;
  throw ServiceError::startFailed("Codex could not start in /tmp/x.");
  co_return HTTPResponse();
}
asio::awaitable<HTTPResponse> body(RouteCall call) {
  auto named = routes::decodeBody<Named>(call.request);
  co_return HTTPResponse::json(201, named);
}
// Stored data that no longer reads is the service's fault, not the caller's.
asio::awaitable<HTTPResponse> storedDecode(RouteCall call) {
  (void)call;
  json::decode<Named>(R"({"name":5})");
  co_return HTTPResponse();
}
asio::awaitable<HTTPResponse> outsideTool(RouteCall call) {
  (void)call;
  throw IntegrationError("fatal: not a git repository (or any of the parent directories): .git");
  co_return HTTPResponse();
}
asio::awaitable<HTTPResponse> encoding(RouteCall call) {
  (void)call;
  co_return HTTPResponse::json(200, std::numeric_limits<double>::quiet_NaN());
}
asio::awaitable<HTTPResponse> library(RouteCall call) {
  (void)call;
  json::Value v = "text";
  (void)v.at("key");  // a slip in a route: nlohmann's own exception
  co_return HTTPResponse();
}
asio::awaitable<HTTPResponse> pathNumber(RouteCall call) {
  auto offset = routes::pathNumber(call.components[4]);
  if (!offset) throw ServiceError::notFound();
  co_return HTTPResponse("offset " + std::to_string(*offset), "text/plain", 200);
}

}  // namespace

std::shared_ptr<const RouteTable> probeTable() {
  static const auto table = [] {
    auto made = std::make_shared<RouteTable>();
    RouteTable& t = *made;
    t.add("POST", "/v1/pair", probe);
    t.add("POST", "/v1/pair/account", probe);
    t.add("POST", "/v1/pair/code", probe);
    t.add("GET", "/v1/phones", probe);
    t.add("GET", "/v1/items", probe);
    t.add("GET", "/v1/items/{}", probe);
    t.add("GET", "/v1/items/{}/wait", probe);
    t.add("POST", "/v1/items/{}/answer", probe);
    t.add("GET", "/v1/sessions/{agent}/{}", probe);
    t.add("GET", "/v1/images/{}/{}", pathNumber);
    t.add("GET", "/v1/fail/not-waiting", notWaiting);
    t.add("GET", "/v1/fail/start", startFailed);
    t.add("POST", "/v1/fail/body", body);
    t.add("GET", "/v1/fail/stored", storedDecode);
    t.add("GET", "/v1/fail/tool", outsideTool);
    t.add("GET", "/v1/fail/encode", encoding);
    t.add("GET", "/v1/fail/library", library);
    return std::shared_ptr<const RouteTable>(made);
  }();
  return table;
}

std::vector<RouterCase> routerCases() {
  const std::string unauthorized = R"({"error":"unauthorized"})";
  const std::string notFound = R"({"error":"not_found"})";
  const std::string badRequest = R"({"error":"bad_request"})";
  const std::string internal = R"({"error":"internal_error"})";
  std::vector<RouterCase> cases = {
      // The key boundary.
      {"GET", "/v1/items", Key::none, 401, unauthorized},
      {"GET", "/v1/items", Key::wrong, 401, unauthorized},
      {"GET", "/v1/items", Key::phone, 200, "phone /v1/items  3"},
      {"GET", "/v1/items", Key::master, 200, "mac /v1/items  3"},
      {"GET", "/v1/nothing-here", Key::none, 401, unauthorized},
      {"GET", "/v1/nothing-here", Key::master, 404, notFound},
      {"GET", "/v1", Key::none, 401, unauthorized},
      {"GET", "/v1", Key::master, 404, notFound},
      {"GET", "/v1/", Key::master, 404, notFound},
      // The pairing calls need no key, and only as POST.
      {"POST", "/v1/pair", Key::none, 200, "none /v1/pair  3"},
      {"POST", "/v1/pair/account", Key::none, 200, "none /v1/pair/account  4"},
      {"POST", "/v1/pair?x&x", Key::none, 200, "none /v1/pair  3"},
      {"GET", "/v1/pair", Key::none, 401, unauthorized},
      {"GET", "/v1/pair", Key::master, 404, notFound},
      // Published builds.
      {"GET", "/b/0123456789abcdef/app.ipa", Key::none, 200, "build /b/0123456789abcdef/app.ipa"},
      {"GET", "/b/", Key::none, 200, "build /b/"},
      {"POST", "/b/0123456789abcdef/app.ipa", Key::none, 404, notFound},
      {"DELETE", "/b/x", Key::master, 404, notFound},
      // Outside "/v1": no key, then the query check, then 404.
      {"GET", "/health", Key::none, 404, notFound},
      {"GET", "/health?a=1&a=2", Key::none, 400, badRequest},
      {"GET", "/health?a", Key::none, 400, badRequest},
      {"GET", "/health?a=1&&b=2", Key::none, 400, badRequest},
      {"GET", "/health?", Key::none, 404, notFound},
      {"GET", "/", Key::none, 404, notFound},
      {"GET", "/V1/items", Key::none, 404, notFound},
      {"GET", "/v1items", Key::none, 404, notFound},
      // Targets that do not read as a path.
      {"GET", "http://127.0.0.1:7317/v1/items", Key::master, 400, badRequest},
      {"GET", "//127.0.0.1/v1/items", Key::master, 400, badRequest},
      {"GET", "//v1/items", Key::master, 400, badRequest},
      {"GET", "/v1/it%zzems", Key::master, 400, badRequest},
      {"GET", "/v1/items%", Key::master, 400, badRequest},
      {"GET", "/v1/items%2", Key::master, 400, badRequest},
      {"GET", "/v1/items/%FF", Key::master, 400, badRequest},
      {"GET", "/v1/items/%C3", Key::master, 400, badRequest},
      {"GET", "/v1/items?q=%FF", Key::master, 400, badRequest},
      {"GET", "/v1/items?q=%zz", Key::master, 400, badRequest},
      {"GET", "/v1/items#top", Key::master, 400, badRequest},
      {"GET", "/v1/items/\xC3\xA9", Key::master, 400, badRequest},  // raw bytes must be escaped
      {"GET", "/v1/items/a|b", Key::master, 400, badRequest},
      {"GET", "/v1/items?q=[1]", Key::master, 400, badRequest},
      {"GET", "/v1/items/a%20b", Key::master, 200, "mac /v1/items/a b  4"},
      {"GET", "/v1/items/%C3%A9", Key::master, 200, "mac /v1/items/\xC3\xA9  4"},
      // Decoded, never normalised.
      {"GET", "/v1%2Fitems", Key::master, 200, "mac /v1/items  3"},
      {"GET", "/v1%2Fitems", Key::none, 401, unauthorized},
      {"GET", "/v1/items/a%2Fb", Key::master, 404, notFound},
      {"GET", "/v1//items", Key::master, 404, notFound},
      {"GET", "/v1/./items", Key::master, 404, notFound},
      {"GET", "/v1/x/../items", Key::master, 404, notFound},
      {"GET", "/v1/items/", Key::master, 200, "mac /v1/items/  4"},
      {"GET", "/v1/items//wait", Key::master, 200, "mac /v1/items//wait  5"},
      {"GET", "/v1/items/abc/wait?timeout=5", Key::phone, 200, "phone /v1/items/abc/wait timeout=5; 5"},
      {"GET", "/v1/items/abc/wait/", Key::master, 404, notFound},
      {"GET", "/v1/items/abc/answer", Key::master, 404, notFound},  // that path is POST only
      {"POST", "/v1/items/abc/answer", Key::phone, 200, "phone /v1/items/abc/answer  5"},
      {"GET", "/v1/sessions/codex/c1", Key::master, 200, "mac /v1/sessions/codex/c1  5"},
      {"GET", "/v1/sessions/Codex/c1", Key::master, 404, notFound},
      {"GET", "/v1/sessions/robot/c1", Key::master, 404, notFound},
      // The query map.
      {"GET", "/v1/items?limit=5&limit=6", Key::master, 400, badRequest},
      {"GET", "/v1/items?limit=", Key::master, 200, "mac /v1/items limit=; 3"},
      {"GET", "/v1/items?limit", Key::master, 400, badRequest},
      {"GET", "/v1/items?a=1&", Key::master, 400, badRequest},
      {"GET", "/v1/items?&a=1", Key::master, 400, badRequest},
      {"GET", "/v1/items?q=a+b&r=x%3Dy=z", Key::master, 200, "mac /v1/items q=a+b;r=x=y=z; 3"},
      {"GET", "/v1/items?q=1&Q=2", Key::master, 200, "mac /v1/items Q=2;q=1; 3"},
      {"GET", "/v1/items?limit=5&limit=6", Key::none, 401, unauthorized},  // the key comes first
      {"GET", "/v1/nothing?a&a", Key::master, 400, badRequest},
      // Path numbers: a negative one is no route.
      {"GET", "/v1/images/c1/12", Key::master, 200, "offset 12"},
      {"GET", "/v1/images/c1/+12", Key::master, 200, "offset 12"},
      {"GET", "/v1/images/c1/-1", Key::master, 404, notFound},
      {"GET", "/v1/images/c1/", Key::master, 404, notFound},
      {"GET", "/v1/images/c1/x", Key::master, 404, notFound},
      // The failure mapping.
      {"GET", "/v1/fail/not-waiting", Key::master, 409, R"({"error":"not_waiting"})"},
      {"GET", "/v1/fail/start", Key::master, 422,
       R"({"error":"start_failed","message":"Codex could not start in \/tmp\/x."})"},
      {"POST", "/v1/fail/body", Key::master, 201, R"({"name":"n"})", R"({"name":"n"})"},
      {"POST", "/v1/fail/body", Key::master, 400, badRequest, "not json"},
      {"POST", "/v1/fail/body", Key::master, 400, badRequest, ""},
      {"POST", "/v1/fail/body", Key::master, 400, badRequest, R"({"name":1})"},
      {"POST", "/v1/fail/body", Key::master, 400, badRequest, R"({})"},
      {"GET", "/v1/fail/stored", Key::master, 500, internal},
      {"GET", "/v1/fail/tool", Key::master, 500, internal},
      {"GET", "/v1/fail/encode", Key::master, 500, internal},
      {"GET", "/v1/fail/library", Key::master, 500, internal},
      {"GET", "/v1/fail/not-waiting", Key::none, 401, unauthorized},
  };
  // A phone is refused on every Mac-only path whatever the method; the Mac passes on to the table.
  for (auto path : Router::macOnlyPaths()) {
    std::string p(path);
    for (const char* method : {"GET", "POST", "DELETE"}) {
      cases.push_back({method, p, Key::phone, 401, unauthorized});
      cases.push_back({method, p, Key::none, 401, unauthorized});
    }
    bool probed = p == "/v1/pair/code" || p == "/v1/phones";
    cases.push_back(
        {"GET", p, Key::master, p == "/v1/phones" ? 200 : 404, p == "/v1/phones" ? "mac /v1/phones  3" : notFound});
    if (probed && p == "/v1/pair/code") cases.push_back({"POST", p, Key::master, 200, "mac /v1/pair/code  4"});
  }
  // Mac-only paths are compared as whole texts: a phone gets past lookalikes.
  cases.push_back({"GET", "/v1/phones/", Key::phone, 404, notFound});
  cases.push_back({"GET", "/v1/Phones", Key::phone, 404, notFound});
  cases.push_back({"GET", "/v1%2Fphones", Key::phone, 401, unauthorized});
  cases.push_back({"GET", "/v1/phones?x=1", Key::phone, 401, unauthorized});
  return cases;
}

}  // namespace tarnwick::test
