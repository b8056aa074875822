#pragma once
// The publish endpoint: the Mac hands the service an .ipa on its disk, and the phones are told.
#include <asio/awaitable.hpp>
#include <memory>

#include "api/RouteTable.hpp"
#include "core/Config.hpp"

namespace tarnwick {

class PushService;
class StoreBuilds;

class BuildRoutes {
 public:
  BuildRoutes(std::shared_ptr<StoreBuilds> builds, std::shared_ptr<PushService> push, Config config);

  void addTo(RouteTable& table);

 private:
  asio::awaitable<HTTPResponse> publish(RouteCall call);

  std::shared_ptr<StoreBuilds> builds_;
  std::shared_ptr<PushService> push_;
  Config config_;
};

}  // namespace tarnwick
