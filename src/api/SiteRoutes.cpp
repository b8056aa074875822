#include "api/SiteRoutes.hpp"

#include "api/RouteHelpers.hpp"
#include "projects/Sites.hpp"

namespace tarnwick {

SiteRoutes::SiteRoutes(std::shared_ptr<Sites> sites, Config config)
    : sites_(std::move(sites)), config_(std::move(config)) {}

void SiteRoutes::addTo(RouteTable& table) {
  if (!sites_) return;
  table.add("GET", "/v1/sites", this, &SiteRoutes::listing);
  table.add("POST", "/v1/sites", this, &SiteRoutes::add);
  // Exactly four path segments: "", "v1", "sites" and the id.
  table.add("DELETE", "/v1/sites/{}", this, &SiteRoutes::remove);
}

asio::awaitable<HTTPResponse> SiteRoutes::listing(RouteCall) {
  auto pending = sites_->listing(config_);
  auto listing = co_await std::move(pending);
  co_return HTTPResponse::json(200, listing);
}

asio::awaitable<HTTPResponse> SiteRoutes::add(RouteCall call) {
  auto site = routes::decodeBody<SavedSite>(call.request);
  co_await sites_->add(std::move(site));
  co_return routes::ok(201);
}

asio::awaitable<HTTPResponse> SiteRoutes::remove(RouteCall call) {
  std::string id = call.components.at(3);
  co_await sites_->remove(std::move(id));
  co_return routes::ok();
}

}  // namespace tarnwick
