#pragma once
// The coding agents running on this machine, for the phone, the command line and the agent tools.
#include <asio/awaitable.hpp>
#include <memory>

#include "api/RouteTable.hpp"

namespace tarnwick {

class Store;
class LiveAgents;

class AgentRoutes {
 public:
  AgentRoutes(std::shared_ptr<LiveAgents> agents, std::shared_ptr<Store> store);

  void addTo(RouteTable& table);

 private:
  asio::awaitable<HTTPResponse> agents(RouteCall call);

  std::shared_ptr<LiveAgents> agents_;
  std::shared_ptr<Store> store_;
};

}  // namespace tarnwick
