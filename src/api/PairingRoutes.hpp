#pragma once
// Pairing a phone (a code shown on the Mac traded for a key of its own, or a proof of the same
// account over the tunnel) and the Mac's list of paired phones.
#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "api/RouteTable.hpp"
#include "base/Date.hpp"

namespace tarnwick {

class Store;
class PushService;
class Presence;
namespace connect {
class DirectSlot;
}

class PairingRoutes {
 public:
  PairingRoutes(std::shared_ptr<Store> store, std::shared_ptr<PushService> push,
                std::shared_ptr<const Presence> presence, std::shared_ptr<Clock> clock, std::string macName,
                std::shared_ptr<const connect::DirectSlot> direct = nullptr,
                std::optional<std::string> publicURL = std::nullopt);

  void addTo(RouteTable& table);

 private:
  asio::awaitable<HTTPResponse> pair(RouteCall call);
  asio::awaitable<HTTPResponse> pairAccount(RouteCall call);
  asio::awaitable<HTTPResponse> pairingCode(RouteCall call);
  asio::awaitable<HTTPResponse> pairedPhones(RouteCall call);
  asio::awaitable<HTTPResponse> removePhone(RouteCall call);

  std::shared_ptr<Store> store_;
  std::shared_ptr<PushService> push_;  // may be absent
  std::shared_ptr<const Presence> presence_;
  std::shared_ptr<Clock> clock_;
  std::string macName_;
  std::shared_ptr<const connect::DirectSlot> direct_;  // the tunnel, whose keys of a removed phone go too
  std::optional<std::string> publicURL_;
};

}  // namespace tarnwick
