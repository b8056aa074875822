#include "api/BuildRoutes.hpp"

#include "api/RouteHelpers.hpp"
#include "projects/StoreBuilds.hpp"
#include "push/PushService.hpp"

namespace tarnwick {

namespace {

// The phones told of a published build; the task keeps the push service alive while it runs.
asio::awaitable<void> announceBuild(std::shared_ptr<PushService> push, Item item) {
  co_await push->enqueue(std::move(item), false);
}

}  // namespace

BuildRoutes::BuildRoutes(std::shared_ptr<StoreBuilds> builds, std::shared_ptr<PushService> push, Config config)
    : builds_(std::move(builds)), push_(std::move(push)), config_(std::move(config)) {}

void BuildRoutes::addTo(RouteTable& table) {
  if (!builds_) return;
  // Refused to phones by the router's list of Mac-only paths.
  table.add("POST", "/v1/builds/publish", this, &BuildRoutes::publish);
}

asio::awaitable<HTTPResponse> BuildRoutes::publish(RouteCall call) {
  auto request = routes::decodeBody<PublishRequest>(call.request);
  Item item = co_await builds_->publish(std::move(request), config_);
  auto response = HTTPResponse::json(201, item);
  if (push_) {
    auto announcing = announceBuild(push_, item);
    co_await routes::handOff(std::move(announcing));
  }
  co_return response;
}

}  // namespace tarnwick
