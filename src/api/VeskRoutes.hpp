#pragma once
// The team runs: the run list, starting a run, reading one, and the verbs of the developer and of
// the members' tools on a run.
#include <asio/awaitable.hpp>
#include <memory>

#include "api/RouteTable.hpp"

namespace tarnwick {

class Vesk;

class VeskRoutes {
 public:
  explicit VeskRoutes(std::shared_ptr<Vesk> vesk);

  void addTo(RouteTable& table);

 private:
  asio::awaitable<HTTPResponse> list(RouteCall call);
  asio::awaitable<HTTPResponse> start(RouteCall call);
  asio::awaitable<HTTPResponse> run(RouteCall call);
  asio::awaitable<HTTPResponse> read(RouteCall call);
  asio::awaitable<HTTPResponse> act(RouteCall call);

  std::shared_ptr<Vesk> vesk_;
};

}  // namespace tarnwick
