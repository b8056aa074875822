#include "server/ExecutableWatch.hpp"
#include "server/Modules.hpp"

namespace tarnwick::modules {

Module buildExecutableWatch(const Ground& ground, executable::RemoveService removeService) {
  Module module;
  if (auto own = executable::own())
    module.add(loops::appWatch, executable::watchStep(*own, ground.home.string(), std::move(removeService)));
  return module;
}

}  // namespace tarnwick::modules
