#pragma once
// Where the developer is (presence mode), and the month's counts of asks, answers and notifications.
#include <asio/awaitable.hpp>
#include <memory>
#include <string>

#include "api/RouteTable.hpp"
#include "base/Date.hpp"

namespace tarnwick {

class Store;
class PushService;
class Presence;

class PresenceRoutes {
 public:
  PresenceRoutes(std::shared_ptr<Store> store, std::shared_ptr<Clock> clock);

  void addTo(RouteTable& table);

 private:
  asio::awaitable<HTTPResponse> presence(RouteCall call);
  asio::awaitable<HTTPResponse> changePresence(RouteCall call);
  asio::awaitable<HTTPResponse> stats(RouteCall call);

  std::shared_ptr<Store> store_;
  std::shared_ptr<Clock> clock_;
};

}  // namespace tarnwick
