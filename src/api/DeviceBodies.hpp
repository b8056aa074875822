#pragma once
// The body the device routes read.
#include <optional>
#include <string>

#include "base/JsonFields.hpp"
#include "core/RelayRegistration.hpp"

namespace tarnwick::deviceBodies {

// The registration a phone sends; not the stored device record.
struct Registration {
  std::string apnsToken;
  std::string name;
  bool sandbox = false;
  std::optional<RelayRegistration> relay;

  static constexpr auto jsonFields =
      json::fields(json::field("apnsToken", &Registration::apnsToken), json::field("name", &Registration::name),
                   json::field("sandbox", &Registration::sandbox), json::field("relay", &Registration::relay));
};

}  // namespace tarnwick::deviceBodies
