#pragma once
// The work queues: the project task lists and the chats' up-next queues (one board), and fan-outs of
// one prompt to several agents.
#include <asio/awaitable.hpp>
#include <memory>

#include "api/RouteTable.hpp"

namespace tarnwick {

class TaskList;
class Fanout;

class WorkQueueRoutes {
 public:
  // A service that is absent serves none of its routes.
  WorkQueueRoutes(std::shared_ptr<TaskList> tasks, std::shared_ptr<Fanout> fanout);

  void addTo(RouteTable& table);

 private:
  asio::awaitable<HTTPResponse> board(RouteCall call);
  asio::awaitable<HTTPResponse> add(RouteCall call);
  asio::awaitable<HTTPResponse> setAuto(RouteCall call);
  asio::awaitable<HTTPResponse> remove(RouteCall call);
  asio::awaitable<HTTPResponse> first(RouteCall call);
  asio::awaitable<HTTPResponse> upNext(RouteCall call);
  asio::awaitable<HTTPResponse> addUpNext(RouteCall call);
  asio::awaitable<HTTPResponse> editUpNext(RouteCall call);
  asio::awaitable<HTTPResponse> moveUpNext(RouteCall call);
  asio::awaitable<HTTPResponse> removeUpNext(RouteCall call);
  asio::awaitable<HTTPResponse> startFanout(RouteCall call);
  asio::awaitable<HTTPResponse> fanout(RouteCall call);

  std::shared_ptr<TaskList> tasks_;
  std::shared_ptr<Fanout> fanout_;
};

}  // namespace tarnwick
