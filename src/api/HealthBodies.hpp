#pragma once
// The answer of the health route.
#include <string>

#include "base/JsonFields.hpp"

namespace tarnwick::healthBodies {

struct Health {
  bool ok = true;
  std::string name;
  // Fixed: the phone compares it, whatever build is running.
  std::string version = "0.1.0";

  static constexpr auto jsonFields = json::fields(json::field("ok", &Health::ok), json::field("name", &Health::name),
                                                  json::field("version", &Health::version));
};

}  // namespace tarnwick::healthBodies
