#include "api/BuildRoutes.hpp"

#include "api/RouteHelpers.hpp"
#include "base/JsonFields.hpp"
#include "core/ServiceError.hpp"
#include "projects/StoreBuilds.hpp"
#include "push/PushService.hpp"

namespace tarnwick {

namespace {

// The body of a relay request: the install link of a published build.
struct Relay {
  std::string installUrl;
  static constexpr auto jsonFields = json::fields(json::field("installUrl", &Relay::installUrl));
};

struct RelayAnswer {
  std::string installUrl;
  static constexpr auto jsonFields = json::fields(json::field("installUrl", &RelayAnswer::installUrl));
};

// Looks up in the library of the route's configuration; the task keeps the builds alive.
asio::awaitable<BuildLibrary::LocalBuild> lookUp(std::shared_ptr<StoreBuilds> builds, Config config,
                                                 std::string installURL) {
  auto finding = builds->localBuild(std::move(installURL), std::move(config));
  BuildLibrary::LocalBuild build = co_await std::move(finding);
  co_return build;
}

// The phones told of a published build; the task keeps the push service alive while it runs.
asio::awaitable<void> announceBuild(std::shared_ptr<PushService> push, Item item) {
  co_await push->enqueue(std::move(item), false);
}

}  // namespace

BuildRoutes::BuildRoutes(std::shared_ptr<StoreBuilds> builds, std::shared_ptr<PushService> push, Config config,
                         BuildRelay relay)
    : builds_(std::move(builds)), push_(std::move(push)), config_(std::move(config)), relay_(std::move(relay)) {}

void BuildRoutes::addTo(RouteTable& table) {
  if (!builds_) return;
  // Refused to phones by the router's list of Mac-only paths.
  table.add("POST", "/v1/builds/publish", this, &BuildRoutes::publish);
  table.add("POST", "/v1/builds/relay", this, &BuildRoutes::relay);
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

asio::awaitable<HTTPResponse> BuildRoutes::relay(RouteCall call) {
  // Phones only: the Mac has the build on its own disk.
  if (!call.fromPhone()) throw ServiceError::unauthorized();
  if (!relay_) throw ServiceError::notFound();
  auto body = routes::decodeBody<Relay>(call.request);
  LocalBuildLookup lookup = [builds = builds_, config = config_](std::string installURL) {
    return lookUp(builds, config, std::move(installURL));
  };
  auto relaying = relay_(std::move(body.installUrl), std::move(lookup));
  std::string link = co_await std::move(relaying);
  co_return HTTPResponse::json(200, RelayAnswer{std::move(link)});
}

}  // namespace tarnwick
