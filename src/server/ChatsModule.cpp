#include "api/AgentRoutes.hpp"
#include "api/SessionReadingRoutes.hpp"
#include "api/SessionRoutes.hpp"
#include "chats/ChatReceipts.hpp"
#include "chats/Sessions.hpp"
#include "server/Modules.hpp"
#include "tools/CustomAgents.hpp"
#include "usage/LiveAgents.hpp"

namespace tarnwick::modules {

ChatsBuilt buildChats(const Ground& ground, std::shared_ptr<Store> store, std::shared_ptr<Accounts> accounts,
                      std::shared_ptr<platform::Workspace> workspace, std::shared_ptr<const Presence> presence,
                      std::shared_ptr<usageMeters::Meters> meters) {
  Sessions::Options options;
  options.blocking = ground.blocking;
  options.workspace = std::move(workspace);
  // The developer's own command-line agents: the chat service's `script` chats.
  auto custom = std::make_shared<tools::CustomAgents>(ground.executor, ground.home, ground.clock);
  custom->removeLeftoverTemporaries(ground.started);
  options.custom = std::move(custom);
  ChatsBuilt built;
  // Its list cache lives 2 seconds.
  built.sessions =
      std::make_shared<Sessions>(ground.executor, ground.home, 2, ground.clock, accounts, std::move(options));
  // Only this service writes the chat files; the moved chats, shared with the hooks and the wrapper,
  // are cleaned under their lock.
  built.sessions->removeLeftoverTemporaries(ground.started);
  chatReceipts::prune(ground.home, ground.clock->now());
  std::shared_ptr<ChatReading> reading = built.sessions;
  built.module.install<SessionRoutes>(built.sessions, std::move(accounts), ground.clock, std::move(presence),
                                      std::optional<Executor>(ground.blocking), std::move(meters));
  built.module.install<SessionReadingRoutes>(std::move(reading), ground.clock);
  built.module.install<AgentRoutes>(
      std::make_shared<LiveAgents>(ground.executor, ground.home, ground.blocking, ground.clock), std::move(store));
  return built;
}

}  // namespace tarnwick::modules
