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
  // The request receipts: pruned now, and once a day while the service runs.
  chatReceipts::prune(ground.home, ground.clock->now());
  constexpr std::string_view receiptsLoop = "chatReceipts";
  built.module.loops.push_back(Module::Loop{std::string(receiptsLoop), chatReceipts::kPrunePeriod, true});
  built.module.add(receiptsLoop, [home = ground.home, blocking = ground.blocking](Date now) {
    auto prune = [home, now] { chatReceipts::prune(home, now); };
    return offload(blocking, std::move(prune));
  });
  std::shared_ptr<ChatReading> reading = built.sessions;
  built.module.install<SessionRoutes>(built.sessions, std::move(accounts), ground.clock, std::move(presence),
                                      std::optional<Executor>(ground.blocking), std::move(meters));
  built.module.install<SessionReadingRoutes>(std::move(reading), ground.clock);
  built.module.install<AgentRoutes>(
      std::make_shared<LiveAgents>(ground.executor, ground.home, ground.blocking, ground.clock), std::move(store));
  return built;
}

}  // namespace tarnwick::modules
