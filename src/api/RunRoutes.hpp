#pragma once
// Commands that agents ask to run as the developer: POST /v1/runs (the Mac's alone; a phone gets 401
// before the route) raises an ask with "Run on my Mac" and "Decline", or, under Ultra permission for
// a command that need not be asked about, starts it at once and tells the phone quietly; GET
// /v1/runs/{id} follows a run, long-polled.
#include <memory>

#include "api/RouteTable.hpp"
#include "base/Actor.hpp"
#include "base/Date.hpp"

namespace tarnwick {

class Store;
class PushService;
class Delivery;
namespace remote {
class Terminals;
class Preferences;
}  // namespace remote

class RunRoutes {
 public:
  // `push` may be absent: items are then stored and nobody is notified.
  RunRoutes(std::shared_ptr<remote::Terminals> terminals, std::shared_ptr<remote::Preferences> preferences,
            std::shared_ptr<Store> store, std::shared_ptr<PushService> push, std::shared_ptr<const Delivery> delivery,
            std::shared_ptr<Clock> clock, Executor blocking);

  void addTo(RouteTable& table);

  static constexpr size_t kLongestCommand = 4'000;
  static constexpr double kDefaultTimeout = 1'800;

 private:
  asio::awaitable<HTTPResponse> start(RouteCall call);
  asio::awaitable<HTTPResponse> status(RouteCall call);

  std::shared_ptr<remote::Terminals> terminals_;
  std::shared_ptr<remote::Preferences> preferences_;
  std::shared_ptr<Store> store_;
  std::shared_ptr<PushService> push_;
  std::shared_ptr<const Delivery> delivery_;
  std::shared_ptr<Clock> clock_;
  Executor blocking_;
};

}  // namespace tarnwick
