#pragma once
// The build endpoints: the Mac hands the service an .ipa on its disk and the phones are told; a phone
// on the tunnel has a published build handed to the maker's build relay and gets the relay's link.
#include <asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>

#include "api/RouteTable.hpp"
#include "core/Config.hpp"
#include "projects/BuildLibrary.hpp"

namespace tarnwick {

class PushService;
class StoreBuilds;

// The stored build behind an install link; throws as BuildLibrary::localBuild.
using LocalBuildLookup = std::function<asio::awaitable<BuildLibrary::LocalBuild>(std::string installURL)>;
// The tunnel's relay of a published build: the relay's install link for the build `lookup` finds
// behind `installURL`. Throws ServiceError::notFound when the service has no tunnel now; the
// lookup's and the upload's failures pass unchanged.
using BuildRelay = std::function<asio::awaitable<std::string>(std::string installURL, LocalBuildLookup lookup)>;

class BuildRoutes {
 public:
  // Without `relay` the relay endpoint answers as a service without a tunnel.
  BuildRoutes(std::shared_ptr<StoreBuilds> builds, std::shared_ptr<PushService> push, Config config,
              BuildRelay relay = nullptr);

  void addTo(RouteTable& table);

 private:
  asio::awaitable<HTTPResponse> publish(RouteCall call);
  asio::awaitable<HTTPResponse> relay(RouteCall call);

  std::shared_ptr<StoreBuilds> builds_;
  std::shared_ptr<PushService> push_;
  Config config_;
  BuildRelay relay_;
};

}  // namespace tarnwick
