#include "api/AgentRoutes.hpp"

#include "core/ServiceError.hpp"
#include "usage/LiveAgents.hpp"

namespace tarnwick {

AgentRoutes::AgentRoutes(std::shared_ptr<LiveAgents> agents, std::shared_ptr<Store> store)
    : agents_(std::move(agents)), store_(std::move(store)) {}

void AgentRoutes::addTo(RouteTable& table) {
  if (agents_) table.add("GET", "/v1/agents", this, &AgentRoutes::agents);
}

asio::awaitable<HTTPResponse> AgentRoutes::agents(RouteCall) {
  LiveAgentsResponse listing = co_await agents_->listing(store_);
  co_return HTTPResponse::json(200, listing);
}

}  // namespace tarnwick
