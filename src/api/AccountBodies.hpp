#pragma once
// The bodies the accounts routes read.
#include <optional>
#include <string>

#include "base/JsonFields.hpp"

namespace tarnwick::accountBodies {

// POST /v1/accounts/add: a new account, named or not.
struct Add {
  std::string agent;
  std::optional<std::string> name;
  static constexpr auto jsonFields = json::fields(json::field("agent", &Add::agent), json::field("name", &Add::name));
};

// POST /v1/accounts/signin, /use and /remove: one account of an agent.
struct Pick {
  std::string agent, id;
  static constexpr auto jsonFields = json::fields(json::field("agent", &Pick::agent), json::field("id", &Pick::id));
};

// POST /v1/accounts/rename.
struct Rename {
  std::string agent, id, name;
  static constexpr auto jsonFields = json::fields(json::field("agent", &Rename::agent), json::field("id", &Rename::id),
                                                  json::field("name", &Rename::name));
};

// POST /v1/accounts/settings: only the switches given change.
struct Settings {
  std::optional<bool> autoSwitch;
  std::optional<bool> autoContinue;
  static constexpr auto jsonFields = json::fields(json::field("autoSwitch", &Settings::autoSwitch),
                                                  json::field("autoContinue", &Settings::autoContinue));
};

// POST /v1/accounts/move: a chat pinned to an account.
struct Move {
  std::string agent, chat, account;
  static constexpr auto jsonFields = json::fields(json::field("agent", &Move::agent), json::field("chat", &Move::chat),
                                                  json::field("account", &Move::account));
};

// POST /v1/paused/continue and /cancel: the paused chat.
struct Chat {
  std::string agent, id;
  static constexpr auto jsonFields = json::fields(json::field("agent", &Chat::agent), json::field("id", &Chat::id));
};

}  // namespace tarnwick::accountBodies
