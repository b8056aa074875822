#pragma once
// A registered push device as the store keeps it in devices.json (a map from normalised token to
// Device), and the summary that lists it without its token, phone or relay keys.
#include <optional>
#include <string>

#include "base/Date.hpp"
#include "base/JsonFields.hpp"
#include "core/RelayRegistration.hpp"

namespace tarnwick {

struct Device {
  std::string name;  // as received
  bool sandbox = false;
  Date lastSeen;
  std::optional<std::string> phoneID;
  std::optional<RelayRegistration> relay;

  static constexpr auto jsonFields =
      json::fields(json::field("name", &Device::name), json::field("sandbox", &Device::sandbox),
                   json::field("lastSeen", &Device::lastSeen), json::field("phoneID", &Device::phoneID),
                   json::field("relay", &Device::relay));
  // Field by field: a registration that changed in any way (even only its lastSeen) is another one.
  friend bool operator==(const Device&, const Device&) = default;
};

struct DeviceSummary {
  std::string name;
  bool sandbox = false;
  Date lastSeen;
  std::string tokenEnd;  // the last 6 characters of the token (all of it when shorter)

  static constexpr auto jsonFields = json::fields(
      json::field("name", &DeviceSummary::name), json::field("sandbox", &DeviceSummary::sandbox),
      json::field("lastSeen", &DeviceSummary::lastSeen), json::field("tokenEnd", &DeviceSummary::tokenEnd));
  friend bool operator==(const DeviceSummary&, const DeviceSummary&) = default;
};

}  // namespace tarnwick
