#pragma once
// The answer that tells a phone it reached the right service.
#include <asio/awaitable.hpp>
#include <memory>
#include <string>

#include "api/RouteTable.hpp"
#include "base/Date.hpp"

namespace tarnwick {

class Store;
class PushService;
class Presence;

class HealthRoutes {
 public:
  explicit HealthRoutes(std::string macName);

  void addTo(RouteTable& table);

 private:
  asio::awaitable<HTTPResponse> health(RouteCall call);

  std::string macName_;
};

}  // namespace tarnwick
