#pragma once
// How long the developer has left the keyboard and mouse alone. Under X11 this is the screen-saver
// extension's idle time of the display in DISPLAY; with no display (a headless box, a service started
// outside the graphical session) the idle time is unknown, which sends automatic-mode items to the
// phone.
#include <optional>
#include <string>

namespace tarnwick::platform {

// Seconds since the last keyboard or mouse input, none when it cannot be read. Safe to call from any
// thread; each call opens its own short connection to the display.
std::optional<double> idleSeconds();

// The same for a given display name (":0"); none when it cannot be opened or lacks the extension.
std::optional<double> idleSecondsOn(const std::string& display);

}  // namespace tarnwick::platform
