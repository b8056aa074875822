// The answer that tells a phone it reached the right service.
#include "api/HealthRoutes.hpp"

#include "base/Json.hpp"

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

}  // namespace

HealthRoutes::HealthRoutes(std::string macName) : macName_(std::move(macName)) {}

void HealthRoutes::addTo(RouteTable& table) { table.add("GET", "/v1/health", this, &HealthRoutes::health); }

asio::awaitable<HTTPResponse> HealthRoutes::health(RouteCall) {
  co_return HTTPResponse::json(200, Health{true, macName_});
}

}  // namespace tarnwick
