#pragma once
// A project's uncommitted changes on the phone: reading them, committing everything, and pushing the
// branch with its pull request. git and gh run on the blocking pool, never on a network thread.
#include <asio/awaitable.hpp>
#include <memory>

#include "api/RouteTable.hpp"
#include "base/Actor.hpp"

namespace tarnwick {

class Sessions;

class ChangesRoutes {
 public:
  ChangesRoutes(std::shared_ptr<Sessions> sessions, Executor blocking);

  void addTo(RouteTable& table);

 private:
  asio::awaitable<HTTPResponse> changes(RouteCall call);
  asio::awaitable<HTTPResponse> commit(RouteCall call);
  asio::awaitable<HTTPResponse> pullRequest(RouteCall call);

  std::shared_ptr<Sessions> sessions_;
  Executor blocking_;
};

}  // namespace tarnwick
