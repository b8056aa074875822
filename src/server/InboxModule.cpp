#include "api/DeviceRoutes.hpp"
#include "api/DirectRoutes.hpp"
#include "api/HealthRoutes.hpp"
#include "api/PairingRoutes.hpp"
#include "api/PresenceRoutes.hpp"
#include "server/Modules.hpp"

namespace tarnwick::modules {

Module buildInbox(const Ground& ground, std::shared_ptr<Store> store, std::shared_ptr<PushService> push,
                  std::shared_ptr<const Presence> presence, std::shared_ptr<const Delivery> delivery,
                  inbox::Handoffs handoffs) {
  Module module;
  module.install<InboxRoutes>(store, push, delivery, presence, std::move(handoffs), ground.clock);
  module.install<PresenceRoutes>(store, ground.clock);
  module.install<PairingRoutes>(store, push, presence, ground.clock, ground.config.name,
                                std::shared_ptr<const connect::DirectSlot>(ground.direct), ground.config.publicURL);
  module.install<DirectRoutes>(store, presence, ground.clock, ground.config.name,
                               std::shared_ptr<const connect::DirectSlot>(ground.direct));
  module.install<DirectAccountRoutes>(presence, ground.config.name,
                                      std::shared_ptr<const connect::DirectSlot>(ground.direct));
  module.install<DeviceRoutes>(store, push, ground.clock, ground.config.name);
  module.install<HealthRoutes>(ground.config.name);
  return module;
}

}  // namespace tarnwick::modules
