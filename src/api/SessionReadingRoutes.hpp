#pragma once
// Reading the agents' chats: the chat list, one chat's page, the command behind a tool-call line, an
// image of a transcript, what a new chat may use, and the files of a chat's folder. The routes that
// act on a chat are SessionRoutes.
#include <asio/awaitable.hpp>
#include <memory>

#include "api/RouteTable.hpp"
#include "base/Date.hpp"

namespace tarnwick {

class ChatReading;

class SessionReadingRoutes {
 public:
  SessionReadingRoutes(std::shared_ptr<ChatReading> chats, std::shared_ptr<Clock> clock);

  void addTo(RouteTable& table);

 private:
  asio::awaitable<HTTPResponse> list(RouteCall call);
  // One chat's page: GET /v1/sessions/{agent}/{id} with the optional cursors "after" and "before".
  asio::awaitable<HTTPResponse> feed(RouteCall call);
  // Command traces: the shell command behind one tool-call line and what it printed.
  asio::awaitable<HTTPResponse> steps(RouteCall call);
  // One image of a transcript record.
  asio::awaitable<HTTPResponse> image(RouteCall call);
  // What a new chat may use (GET /v1/sessions/options).
  asio::awaitable<HTTPResponse> options(RouteCall call);
  // The files of the chat's folder that match "q".
  asio::awaitable<HTTPResponse> files(RouteCall call);

  std::shared_ptr<ChatReading> chats_;
  std::shared_ptr<Clock> clock_;
};

}  // namespace tarnwick
