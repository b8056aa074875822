#pragma once
// The answer of the health route.
#include <string>

#include "base/Json.hpp"

namespace tarnwick::healthBodies {

struct Health {
  bool ok = true;
  std::string name;
  // Fixed: the phone compares it, whatever build is running.
  std::string version = "0.1.0";

  static Health fromJson(const json::Reader& r) {
    return {r.req<bool>("ok"), r.req<std::string>("name"), r.req<std::string>("version")};
  }
  void toJson(json::Writer& w) const { w.set("ok", ok).set("name", name).set("version", version); }
};

}  // namespace tarnwick::healthBodies
