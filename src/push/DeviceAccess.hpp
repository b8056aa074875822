#pragma once
// Who may change a stored push device: the Mac (master token) any of them, a paired phone only the
// ones it registered itself, so one phone cannot delete another's device (which would also revoke that
// phone's relay registration) or take over its token.
#include <optional>

#include "core/Device.hpp"
#include "core/Identity.hpp"

namespace tarnwick {

struct DeviceAccess {
  enum class Change { overwrite, remove };

  // `stored` is the device now stored under the token, if any. Registering a token nobody holds is
  // always allowed. A device without a phone id (registered by the Mac, or from the older device file
  // that kept no owner) may be removed only by the Mac, but a phone may register over it: that is how a
  // phone whose token was kept in the older form renews its registration.
  static bool allowed(const Identity& caller, const std::optional<Device>& stored, Change change);
};

}  // namespace tarnwick
