// The answer that tells a phone it reached the right service.
#include "api/RouteTable.hpp"
#include "api/Router.hpp"

namespace tarnwick {

namespace {

struct Health {
  bool ok = true;
  std::string name;
  // Fixed: the phone compares it, whatever build is running.
  std::string version = "0.1.0";

  static Health fromJson(const json::Reader& r) {
    return {r.req<bool>("ok"), r.req<std::string>("name"), r.req<std::string>("version")};
  }
  void toJson(json::Writer& w) const { w.set("ok", ok).set("name", name).set("version", version); }
};

asio::awaitable<HTTPResponse> health(RouteCall call) {
  co_return HTTPResponse::json(200, Health{true, call.router.config().name});
}

}  // namespace

void addHealthRoutes(RouteTable& table) { table.add("GET", "/v1/health", health); }

}  // namespace tarnwick
