#pragma once
// The X screen saver of a display, the last resort for blanking the screen when the session's locker
// cannot be asked to lock it.
#include <optional>
#include <string>

namespace tarnwick::platform {

// ForceScreenSaver(Activate) on `display` (empty: DISPLAY): whether the request reached a server.
bool activateScreenSaver(const std::string& display = {});
// Whether the screen saver is on now; none when the display or its extension cannot be asked.
std::optional<bool> screenSaverOn(const std::string& display = {});

}  // namespace tarnwick::platform
