#pragma once
// The saved actions the phone runs: the listing, schedules, starts, a run's output and its stop.
#include <asio/awaitable.hpp>
#include <memory>

#include "api/RouteTable.hpp"

namespace tarnwick {

class Actions;

class ActionRoutes {
 public:
  explicit ActionRoutes(std::shared_ptr<Actions> actions);

  void addTo(RouteTable& table);

 private:
  asio::awaitable<HTTPResponse> listing(RouteCall call);
  asio::awaitable<HTTPResponse> schedule(RouteCall call);
  asio::awaitable<HTTPResponse> start(RouteCall call);
  asio::awaitable<HTTPResponse> run(RouteCall call);
  asio::awaitable<HTTPResponse> stop(RouteCall call);

  std::shared_ptr<Actions> actions_;
};

}  // namespace tarnwick
