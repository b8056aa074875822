// The answer that tells a phone it reached the right service.
#include "api/HealthRoutes.hpp"

#include "api/HealthBodies.hpp"

namespace tarnwick {

HealthRoutes::HealthRoutes(std::string macName) : macName_(std::move(macName)) {}

void HealthRoutes::addTo(RouteTable& table) { table.add("GET", "/v1/health", this, &HealthRoutes::health); }

asio::awaitable<HTTPResponse> HealthRoutes::health(RouteCall) {
  co_return HTTPResponse::json(200, healthBodies::Health{true, macName_});
}

}  // namespace tarnwick
