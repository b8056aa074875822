#include "api/VeskRoutes.hpp"
#include "chats/Sessions.hpp"
#include "server/BackgroundLoops.hpp"
#include "server/Modules.hpp"
#include "teams/Vesk.hpp"

namespace tarnwick::modules {

TeamsBuilt buildTeams(const Ground& ground, std::shared_ptr<Sessions> sessions, std::shared_ptr<Store> store,
                      std::shared_ptr<PushService> push, std::shared_ptr<usageMeters::Meters> meters,
                      std::shared_ptr<Accounts> accounts) {
  TeamsBuilt built;
  built.vesk = std::make_shared<Vesk>(ground.executor, ground.blocking, std::move(store), std::move(push), ground.home,
                                      ground.clock,
                                      Vesk::over(sessions, sessions, sessions, std::move(meters), ground.home,
                                                 ground.blocking, ground.clock, std::move(accounts)));
  built.module.install<VeskRoutes>(built.vesk);
  // The team pass comes first in the service pump, before the task lists' step built earlier.
  built.module.addFirst(loops::pump, [vesk = built.vesk](Date) { return vesk->pump(); });
  return built;
}

}  // namespace tarnwick::modules
