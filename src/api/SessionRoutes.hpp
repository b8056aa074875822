#pragma once
// Acting on the agents' chats: hiding a chat from the list, image uploads for later messages, starting
// chats, opening a chat on the Mac, messages, answers to numbered questions, stops and slash commands.
// The routes that only read are SessionReadingRoutes.
#include <asio/awaitable.hpp>
#include <memory>
#include <optional>

#include "api/RouteTable.hpp"
#include "base/Actor.hpp"
#include "base/Date.hpp"

namespace tarnwick {

class Accounts;
class Presence;
class SessionCommands;
class Sessions;
namespace usageMeters {
class Meters;
}

class SessionRoutes {
 public:
  // `accounts` is the chat service's accounts store, which the slash commands run on; `presence` asks
  // the owner before the Mac itself answers an agent's numbered question; `blocking` runs the slash
  // commands' blocking steps (none: the service pool); `meters` answer Codex's status (none: meters of
  // their own).
  SessionRoutes(std::shared_ptr<Sessions> sessions, std::shared_ptr<Accounts> accounts, std::shared_ptr<Clock> clock,
                std::shared_ptr<const Presence> presence, std::optional<Executor> blocking = std::nullopt,
                std::shared_ptr<usageMeters::Meters> meters = nullptr);

  void addTo(RouteTable& table);

 private:
  asio::awaitable<HTTPResponse> hide(RouteCall call);
  // The phone's image uploads.
  asio::awaitable<HTTPResponse> upload(RouteCall call);
  // Starting chats: POST /v1/sessions.
  asio::awaitable<HTTPResponse> start(RouteCall call);
  // The chat opened in the desktop app ("in" exactly "app") or in a terminal window.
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
