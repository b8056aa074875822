#pragma once
// The login manager (systemd-logind) on the system bus, for what the service asks of it: an
// inhibitor lock, sleep, and the lock of the service's own login session. Over sd-bus, loaded on first use; the bus is
// the one DBUS_SYSTEM_BUS_ADDRESS names, else the system's. Every call blocks its thread for at most kTimeoutSeconds:
// run it on the blocking pool.
#include <optional>
#include <string>

#include "base/UniqueFd.hpp"

namespace tarnwick::platform {

class Logind {
 public:
  static constexpr int kTimeoutSeconds = 5;

  // Inhibit(what, who, why, mode): the lock's descriptor, held until it is closed; none when the
  // manager refuses it, cannot be reached or does not answer in time.
  static std::optional<UniqueFd> inhibit(const std::string& what, const std::string& who, const std::string& why,
                                         const std::string& mode);
  // Suspend(false): whether the manager took the request.
  static bool suspend();

  // The login session the service runs in (XDG_SESSION_ID); none outside one.
  static std::optional<std::string> sessionId();
  // LockSession(id): whether the manager took the request (it asks the session's screen locker,
  // which must be listening, to lock).
  static bool lockSession(const std::string& id);
  // The session's LockedHint (set by its screen locker); false when it cannot be read.
  static bool lockedHint(const std::string& id);
};

}  // namespace tarnwick::platform
