#pragma once
// The permissions the service holds on the Mac, and the settings pane that grants each.
#include <asio/awaitable.hpp>
#include <filesystem>
#include <memory>

#include "api/RouteTable.hpp"

namespace tarnwick {

namespace remote {
class MacAccess;
}

class MacRoutes {
 public:
  // `home`: the developer's home folder, the parent of the service's state folder.
  MacRoutes(std::shared_ptr<const remote::MacAccess> access, std::filesystem::path home);

  void addTo(RouteTable& table);

 private:
  asio::awaitable<HTTPResponse> access(RouteCall call);
  asio::awaitable<HTTPResponse> open(RouteCall call);

  std::shared_ptr<const remote::MacAccess> macAccess_;
  std::filesystem::path home_;
};

}  // namespace tarnwick
