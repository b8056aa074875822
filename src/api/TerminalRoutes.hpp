#pragma once
// The phone's terminals: list, open, close, read output (long-polled), type, resize. Opening a
// shell and typing into one act as the developer, so they are the phone's alone: the master token,
// which every local agent holds, gets 401 (no Mac-side client uses them).
#include <memory>

#include "api/RouteTable.hpp"

namespace tarnwick {

namespace remote {
class Terminals;
}

class TerminalRoutes {
 public:
  explicit TerminalRoutes(std::shared_ptr<remote::Terminals> terminals);

  void addTo(RouteTable& table);

  static constexpr double kDefaultWait = 15;

 private:
  asio::awaitable<HTTPResponse> list(RouteCall call);
  asio::awaitable<HTTPResponse> open(RouteCall call);
  asio::awaitable<HTTPResponse> close(RouteCall call);
  asio::awaitable<HTTPResponse> output(RouteCall call);
  asio::awaitable<HTTPResponse> input(RouteCall call);
  asio::awaitable<HTTPResponse> resize(RouteCall call);

  std::shared_ptr<remote::Terminals> terminals_;
};

}  // namespace tarnwick
