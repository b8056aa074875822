#include "server/ExecutableWatch.hpp"
#include "server/Modules.hpp"

namespace tarnwick::modules {

namespace {

// The launch agent's removal belongs to the installer, which this service does not carry yet; the
// watch still ends the process once the executable is gone.
asio::awaitable<void> noLaunchAgent(std::string, std::string) { co_return; }

}  // namespace

Module buildExecutableWatch(const Ground& ground) {
  Module module;
  if (auto own = executable::own())
    module.add(loops::appWatch, executable::watchStep(*own, ground.home.string(), noLaunchAgent));
  return module;
}

}  // namespace tarnwick::modules
