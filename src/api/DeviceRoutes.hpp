#pragma once
// A phone's push registration (register, list, remove), the state of phone notifications, and a
// test notification.
#include <asio/awaitable.hpp>
#include <memory>
#include <string>

#include "api/RouteTable.hpp"
#include "base/Date.hpp"

namespace tarnwick {

class Store;
class PushService;
class Presence;

class DeviceRoutes {
 public:
  DeviceRoutes(std::shared_ptr<Store> store, std::shared_ptr<PushService> push, std::shared_ptr<Clock> clock,
               std::string macName);

  void addTo(RouteTable& table);

 private:
  asio::awaitable<HTTPResponse> registerDevice(RouteCall call);
  asio::awaitable<HTTPResponse> devices(RouteCall call);
  asio::awaitable<HTTPResponse> removeDevice(RouteCall call);
  asio::awaitable<HTTPResponse> pushStatus(RouteCall call);
  asio::awaitable<HTTPResponse> testPush(RouteCall call);

  std::shared_ptr<Store> store_;
  std::shared_ptr<PushService> push_;  // may be absent
  std::shared_ptr<Clock> clock_;
  std::string macName_;
};

}  // namespace tarnwick
