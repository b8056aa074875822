#pragma once
// The saved actions the phone runs: the listing, schedules, starts, a run's output and its stop; the
// commands suggested from the project folders of recent chats, accepting one and removing an action.
#include <asio/awaitable.hpp>
#include <filesystem>
#include <memory>

#include "api/RouteTable.hpp"
#include "base/Actor.hpp"

namespace tarnwick {

class Actions;
class Sessions;

class ActionRoutes {
 public:
  // `sessions` offers the project folders; `blocking` runs the scans; `home` is never suggested from.
  ActionRoutes(std::shared_ptr<Actions> actions, std::shared_ptr<Sessions> sessions, std::filesystem::path home,
               Executor blocking);

  void addTo(RouteTable& table);

 private:
  asio::awaitable<HTTPResponse> listing(RouteCall call);
  asio::awaitable<HTTPResponse> schedule(RouteCall call);
  asio::awaitable<HTTPResponse> start(RouteCall call);
  asio::awaitable<HTTPResponse> run(RouteCall call);
  asio::awaitable<HTTPResponse> stop(RouteCall call);
  asio::awaitable<HTTPResponse> suggestions(RouteCall call);
  asio::awaitable<HTTPResponse> add(RouteCall call);
  asio::awaitable<HTTPResponse> remove(RouteCall call);

  std::shared_ptr<Actions> actions_;
  std::shared_ptr<Sessions> sessions_;
  std::filesystem::path home_;
  Executor blocking_;
};

}  // namespace tarnwick
