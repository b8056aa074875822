#pragma once
// The agents' chats: the chat list and hiding a chat from it. The routes that read one chat and act on
// it join this family.
#include <asio/awaitable.hpp>
#include <memory>

#include "api/RouteTable.hpp"
#include "base/Date.hpp"

namespace tarnwick {

class Presence;
class Sessions;

class SessionRoutes {
 public:
  // `presence` asks the owner before the Mac itself answers an agent's numbered question.
  SessionRoutes(std::shared_ptr<Sessions> sessions, std::shared_ptr<Clock> clock,
                std::shared_ptr<const Presence> presence);

  void addTo(RouteTable& table);

 private:
  asio::awaitable<HTTPResponse> list(RouteCall call);
  asio::awaitable<HTTPResponse> hide(RouteCall call);
  // One chat's page: GET /v1/sessions/{agent}/{id} with the optional cursors "after" and "before".
  asio::awaitable<HTTPResponse> feed(RouteCall call);

  // Command traces: the shell command behind one tool-call line and what it printed.
  void addTraceRoutes(RouteTable& table);
  asio::awaitable<HTTPResponse> steps(RouteCall call);
  // Chat images: one image of a transcript record, and the phone's uploads.
  void addImageRoutes(RouteTable& table);
  asio::awaitable<HTTPResponse> image(RouteCall call);
  asio::awaitable<HTTPResponse> upload(RouteCall call);

  // Acting on one chat: a message, an answer to a numbered question, stopping the turn.
  void addSendRoutes(RouteTable& table);
  asio::awaitable<HTTPResponse> prompt(RouteCall call);
  asio::awaitable<HTTPResponse> choose(RouteCall call);
  asio::awaitable<HTTPResponse> stop(RouteCall call);

  std::shared_ptr<Sessions> sessions_;
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<const Presence> presence_;
};

}  // namespace tarnwick
