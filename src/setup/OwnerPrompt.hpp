#pragma once
// Around a command's request that makes the service ask its owner (`pair`, `answer`, `respond`):
// polkit's text agent on the command's terminal, registered for the service's process, which is
// the process of this user listening on the configured port. No terminal, no such process: no agent.
#include <cstdint>
#include <memory>

#include "platform/OwnerAgent.hpp"

namespace tarnwick::ownerPrompt {

// Held for the length of the request; nothing when no agent could be started.
std::unique_ptr<platform::OwnerAgent> around(uint16_t port);

}  // namespace tarnwick::ownerPrompt
