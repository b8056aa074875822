#pragma once
// The permissions the service holds on the Mac and the settings pane that grants each; locking the
// desktop from the phone while agents work.
#include <asio/awaitable.hpp>
#include <filesystem>
#include <memory>

#include "api/RouteTable.hpp"

namespace tarnwick {

namespace remote {
class MacAccess;
class MacLock;
}  // namespace remote

class MacRoutes {
 public:
  // `home`: the developer's home folder, the parent of the service's state folder.
  MacRoutes(std::shared_ptr<const remote::MacAccess> access, std::filesystem::path home,
            std::shared_ptr<remote::MacLock> lock);

  void addTo(RouteTable& table);

 private:
  asio::awaitable<HTTPResponse> access(RouteCall call);
  asio::awaitable<HTTPResponse> open(RouteCall call);
  asio::awaitable<HTTPResponse> lockStatus(RouteCall call);
  asio::awaitable<HTTPResponse> lock(RouteCall call);
  asio::awaitable<HTTPResponse> unlock(RouteCall call);
  asio::awaitable<HTTPResponse> release(RouteCall call);

  std::shared_ptr<const remote::MacAccess> macAccess_;
  std::filesystem::path home_;
  std::shared_ptr<remote::MacLock> lock_;
};

}  // namespace tarnwick
