#pragma once
// The agents' chats: the chat list and hiding a chat from it. The routes that read one chat and act on
// it join this family.
#include <asio/awaitable.hpp>
#include <memory>
#include <optional>

#include "api/RouteTable.hpp"
#include "base/Actor.hpp"
#include "base/Date.hpp"

namespace tarnwick {

class Presence;
class SessionCommands;
class Sessions;

class SessionRoutes {
 public:
  // `presence` asks the owner before the Mac itself answers an agent's numbered question; `blocking`
  // runs the slash commands' blocking steps (none: the service pool).
  SessionRoutes(std::shared_ptr<Sessions> sessions, std::shared_ptr<Clock> clock,
                std::shared_ptr<const Presence> presence, std::optional<Executor> blocking = std::nullopt);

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
  // Starting chats: POST /v1/sessions, and what a new chat may use (GET /v1/sessions/options).
  void addStartRoutes(RouteTable& table);
  asio::awaitable<HTTPResponse> start(RouteCall call);
  asio::awaitable<HTTPResponse> options(RouteCall call);
  // Project files and opening a chat on the Mac: the files of the chat's folder that match "q", and
  // the chat opened in the desktop app ("in" exactly "app") or in a terminal window.
  void addFileRoutes(RouteTable& table);
  asio::awaitable<HTTPResponse> files(RouteCall call);
  asio::awaitable<HTTPResponse> open(RouteCall call);

  // Acting on one chat: a message, an answer to a numbered question, stopping the turn.
  void addSendRoutes(RouteTable& table);
  asio::awaitable<HTTPResponse> prompt(RouteCall call);
  asio::awaitable<HTTPResponse> choose(RouteCall call);
  asio::awaitable<HTTPResponse> stop(RouteCall call);

  // --- slash commands ---
  // The chat's menu (GET .../commands) and one command run (POST .../command).
  void addCommandRoutes(RouteTable& table);
  asio::awaitable<HTTPResponse> commands(RouteCall call);
  asio::awaitable<HTTPResponse> command(RouteCall call);
  std::shared_ptr<SessionCommands> commands_;
  // --- end of slash commands ---

  std::shared_ptr<Sessions> sessions_;
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<const Presence> presence_;
};

}  // namespace tarnwick
