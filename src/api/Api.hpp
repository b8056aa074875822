#pragma once
// The standard route table: every family of routes, each built with the services it uses. The
// composition gathers the services once; a new family is one line in buildRoutes().
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "api/InboxRoutes.hpp"
#include "api/RouteTable.hpp"
#include "base/Actor.hpp"
#include "base/Date.hpp"

namespace tarnwick {

class Store;
class PushService;
class Presence;
class Delivery;
class Sessions;
class ChatReading;
class Accounts;
class LiveAgents;
class TaskList;
class Fanout;
namespace usageMeters {
class Meters;
}

struct ApiServices {
  std::shared_ptr<Store> store;
  std::shared_ptr<PushService> push;  // absent: nobody is notified
  std::shared_ptr<const Presence> presence;
  std::shared_ptr<const Delivery> delivery;
  inbox::Handoffs handoffs;
  // The chat service, for the routes that act on chats.
  std::shared_ptr<Sessions> sessions;
  std::shared_ptr<Clock> clock;
  std::string macName;
  // The same chat service, for the routes that only read chats.
  std::shared_ptr<ChatReading> chats;
  // The accounts store the chat service uses, and the home folder the usage meters read.
  std::shared_ptr<Accounts> accounts;
  std::filesystem::path home;
  // The usage meters of GET /v1/usage and Codex's status report; absent: the routes read through
  // meters of their own, whose provider fetches run on `blocking`.
  std::shared_ptr<usageMeters::Meters> meters;
  // Where routes run calls that block (the accounts'); none: where the request runs.
  std::optional<Executor> blocking;
  // The running agents of GET /v1/agents; absent: the route is not served.
  std::shared_ptr<LiveAgents> agents;
  // The work queues: task lists with up-next queues, and fan-outs; absent: not served.
  std::shared_ptr<TaskList> tasks;
  std::shared_ptr<Fanout> fanout;
};

std::shared_ptr<const RouteTable> buildRoutes(const ApiServices& services);

}  // namespace tarnwick
