#include "base/OnDemand.hpp"

#include <map>
#include <mutex>
#include <string>

namespace tarnwick::ondemand {

void* library(const char* soname) {
  static std::mutex lock;
  static auto* loaded = new std::map<std::string, void*>();
  std::lock_guard guard(lock);
  auto [it, fresh] = loaded->try_emplace(soname, nullptr);
  // Loaded for good: the program keeps using it until it ends.
  if (fresh) it->second = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  return it->second;
}

}  // namespace tarnwick::ondemand
