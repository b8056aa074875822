#pragma once
// The phone's development sites: the listing, and saved links added and removed.
#include <asio/awaitable.hpp>
#include <memory>

#include "api/RouteTable.hpp"
#include "core/Config.hpp"

namespace tarnwick {

class Sites;

class SiteRoutes {
 public:
  SiteRoutes(std::shared_ptr<Sites> sites, Config config);

  void addTo(RouteTable& table);

 private:
  asio::awaitable<HTTPResponse> listing(RouteCall call);
  asio::awaitable<HTTPResponse> add(RouteCall call);
  asio::awaitable<HTTPResponse> remove(RouteCall call);

  std::shared_ptr<Sites> sites_;
  Config config_;
};

}  // namespace tarnwick
