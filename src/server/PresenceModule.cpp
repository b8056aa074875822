#include "api/Delivery.hpp"
#include "platform/IdleTime.hpp"
#include "server/Modules.hpp"

namespace tarnwick::modules {

PresenceBuilt buildPresence(const Ground& ground, std::shared_ptr<Store> store, Presence::Confirmer confirmer) {
  PresenceBuilt built;
  if (!confirmer) confirmer = Presence::ownerAuthentication(ground.blocking);
  built.presence = std::make_shared<const Presence>(std::move(confirmer));
  built.idle = std::make_shared<platform::IdleSampler>();
  built.idle->sample();
  built.delivery = std::make_shared<const Delivery>(std::move(store), [idle = built.idle] { return idle->last(); });
  built.module.add(loops::expiration, [idle = built.idle, blocking = ground.blocking](Date) {
    auto sample = [idle] { idle->sample(); };
    return offload(blocking, std::move(sample));
  });
  return built;
}

}  // namespace tarnwick::modules
