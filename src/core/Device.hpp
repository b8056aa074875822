#pragma once
// A registered push device as the store keeps it in devices.json (a map from normalised token to
// Device), and the summary that lists it without its token, phone or relay keys.
#include <optional>
#include <string>

#include "base/Date.hpp"
#include "base/Json.hpp"
#include "core/RelayRegistration.hpp"

namespace tarnwick {

struct Device {
  std::string name;  // as received
  bool sandbox = false;
  Date lastSeen;
  std::optional<std::string> phoneID;
  std::optional<RelayRegistration> relay;

  static Device fromJson(const json::Reader& r);
  void toJson(json::Writer& w) const;
  // Field by field: a registration that changed in any way (even only its lastSeen) is another one.
  friend bool operator==(const Device&, const Device&) = default;
};

struct DeviceSummary {
  std::string name;
  bool sandbox = false;
  Date lastSeen;
  std::string tokenEnd;  // the last 6 characters of the token (all of it when shorter)

  static DeviceSummary fromJson(const json::Reader& r);
  void toJson(json::Writer& w) const;
  friend bool operator==(const DeviceSummary&, const DeviceSummary&) = default;
};

}  // namespace tarnwick
