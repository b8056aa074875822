#include "push/DeviceAccess.hpp"

namespace tarnwick {

bool DeviceAccess::allowed(const Identity& caller, const std::optional<Device>& stored, Change change) {
  if (caller.isMac() || !stored) return true;
  if (stored->phoneID) return *stored->phoneID == *caller.phoneID;
  return change == Change::overwrite;
}

}  // namespace tarnwick
