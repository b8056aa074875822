#pragma once
// The developer's preferences: read them, change them. Turning Ultra permission on from the Mac
// itself, or making it last longer, waits for the owner's confirmation, so an agent holding the
// master key cannot let itself run commands unasked.
#include <asio/awaitable.hpp>
#include <memory>

#include "api/RouteTable.hpp"
#include "base/Actor.hpp"
#include "base/Date.hpp"

namespace tarnwick {

class Presence;
namespace remote {
class Preferences;
}

class PreferenceRoutes {
 public:
  static constexpr const char* kUltraReason = "turn on Ultra permission (agents run commands without asking)";

  // `blocking`: where the file is written.
  PreferenceRoutes(std::shared_ptr<remote::Preferences> preferences, std::shared_ptr<const Presence> presence,
                   std::shared_ptr<Clock> clock, Executor blocking);

  void addTo(RouteTable& table);

 private:
  asio::awaitable<HTTPResponse> read(RouteCall call);
  asio::awaitable<HTTPResponse> change(RouteCall call);

  std::shared_ptr<remote::Preferences> preferences_;
  std::shared_ptr<const Presence> presence_;
  std::shared_ptr<Clock> clock_;
  Executor blocking_;
};

}  // namespace tarnwick
