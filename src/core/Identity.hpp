#pragma once
// Who made a request: the Mac itself (the master token) or one paired phone. Computed per request,
// never stored or encoded.
#include <optional>
#include <string>

namespace tarnwick {

struct Identity {
  // Empty for the Mac itself; the paired phone's id otherwise.
  std::optional<std::string> phoneID;

  static Identity mac() { return {}; }
  static Identity phone(std::string id) { return {std::move(id)}; }
  bool isMac() const { return !phoneID; }
  bool isPhone() const { return phoneID.has_value(); }
  friend bool operator==(const Identity&, const Identity&) = default;
};

}  // namespace tarnwick
