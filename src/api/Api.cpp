#include "api/Api.hpp"

#include "accounts/UsageMeters.hpp"
#include "api/AccountRoutes.hpp"
#include "api/AgentRoutes.hpp"
#include "api/DeviceRoutes.hpp"
#include "api/HealthRoutes.hpp"
#include "api/PairingRoutes.hpp"
#include "api/PresenceRoutes.hpp"
#include "api/SessionReadingRoutes.hpp"
#include "api/SessionRoutes.hpp"
#include "api/UsageRoutes.hpp"
#include "api/WorkQueueRoutes.hpp"

namespace tarnwick {

std::shared_ptr<const RouteTable> buildRoutes(const ApiServices& s) {
  auto table = std::make_shared<RouteTable>();
  auto meters = s.meters ? s.meters : std::make_shared<usageMeters::Meters>(providerUsage::Readings(s.blocking));
  table->install<InboxRoutes>(s.store, s.push, s.delivery, s.presence, s.handoffs, s.clock);
  table->install<PresenceRoutes>(s.store, s.clock);
  table->install<PairingRoutes>(s.store, s.push, s.presence, s.clock, s.macName);
  table->install<DeviceRoutes>(s.store, s.push, s.clock, s.macName);
  table->install<HealthRoutes>(s.macName);
  table->install<SessionRoutes>(s.sessions, s.accounts, s.clock, s.presence, s.blocking, meters);
  table->install<SessionReadingRoutes>(s.chats, s.clock);
  table->install<AccountRoutes>(s.accounts, s.blocking, s.clock);
  table->install<UsageRoutes>(meters, s.home, s.blocking, s.clock);
  table->install<AgentRoutes>(s.agents, s.store);
  table->install<WorkQueueRoutes>(s.tasks, s.fanout);
  return table;
}

}  // namespace tarnwick
