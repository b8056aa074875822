#include "setup/OwnerPrompt.hpp"

#include <unistd.h>

#include <string>

#include "platform/Listeners.hpp"

namespace tarnwick::ownerPrompt {

std::unique_ptr<platform::OwnerAgent> around(uint16_t port) {
  if (!::isatty(0)) return nullptr;
  auto service = platform::Listeners::holder(port, ::getuid());
  if (!service) return nullptr;
  return platform::OwnerAgent::start(std::to_string(service->pid) + "," + service->startTime);
}

}  // namespace tarnwick::ownerPrompt
