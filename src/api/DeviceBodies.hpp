#pragma once
// The body the device routes read.
#include <optional>
#include <string>

#include "base/Json.hpp"
#include "core/RelayRegistration.hpp"

namespace tarnwick::deviceBodies {

// The registration a phone sends; not the stored device record.
struct Registration {
  std::string apnsToken;
  std::string name;
  bool sandbox = false;
  std::optional<RelayRegistration> relay;

  static Registration fromJson(const json::Reader& r) {
    return {r.req<std::string>("apnsToken"), r.req<std::string>("name"), r.req<bool>("sandbox"),
            r.opt<RelayRegistration>("relay")};
  }
  void toJson(json::Writer& w) const {
    w.set("apnsToken", apnsToken).set("name", name).set("sandbox", sandbox).set("relay", relay);
  }
};

}  // namespace tarnwick::deviceBodies
