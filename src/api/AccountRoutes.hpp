#pragma once
// The agents' accounts and the chats that wait on a usage limit: listing them, adding and signing in
// an account, choosing, renaming and removing one, the two switches, moving one chat, and carrying on
// or cancelling a paused chat. Every answer is the accounts view after the change.
#include <asio/awaitable.hpp>
#include <memory>
#include <optional>

#include "api/RouteTable.hpp"
#include "base/Actor.hpp"
#include "base/Date.hpp"

namespace tarnwick {

class Accounts;

class AccountRoutes {
 public:
  // The accounts store is the one the chat service uses. Its calls block (status commands, live
  // terminals, waits), so they run on `blocking`; none runs them where the request runs (tests only).
  AccountRoutes(std::shared_ptr<Accounts> accounts, std::optional<Executor> blocking, std::shared_ptr<Clock> clock);

  void addTo(RouteTable& table);

 private:
  asio::awaitable<HTTPResponse> list(RouteCall call);
  asio::awaitable<HTTPResponse> add(RouteCall call);
  asio::awaitable<HTTPResponse> pick(RouteCall call);
  asio::awaitable<HTTPResponse> rename(RouteCall call);
  asio::awaitable<HTTPResponse> settings(RouteCall call);
  asio::awaitable<HTTPResponse> move(RouteCall call);
  asio::awaitable<HTTPResponse> paused(RouteCall call);

  std::shared_ptr<Accounts> accounts_;
  std::optional<Executor> blocking_;
  std::shared_ptr<Clock> clock_;
};

}  // namespace tarnwick
