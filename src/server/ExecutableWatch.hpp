#pragma once
// The watch that ends the service once its own executable is gone: deleted, or moved to a trash
// folder. It removes the service's launch agent first (through a callback, since the installer
// lives above this layer) and then ends the process with status 0.
#include <asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "server/BackgroundLoops.hpp"

namespace tarnwick::executable {

// The running executable as the kernel knows it (/proc/self/exe), symbolic links resolved. Never
// argv[0]: a service started through PATH has a bare name there, which would not exist against
// the working folder. Nothing when the link cannot be read.
std::optional<std::string> own();

// True for a path inside a trash folder: "/.Trash/", "/.local/share/Trash/" or "/.Trash-<uid>/".
bool inTrash(std::string_view path);

// True when no file exists at the path any longer, or the path lies in a trash folder.
bool removed(const std::string& path);
// True when no file exists at the path.
bool missing(const std::string& path);

// Removes the launch agent when its program is `executable` (home: the user's home folder).
using RemoveService = std::function<asio::awaitable<void>(std::string executable, std::string home)>;

// One pass of the executable watch: when `executablePath` is in a trash folder, or has been missing
// on this pass and the one before (a rebuild or reinstall unlinks it for a moment, and one miss must
// not remove the service for good), awaits `removeService` (a failure there is ignored; none: no
// removal) and calls `exitProcess`, which by default flushes output and ends the process with
// status 0.
BackgroundLoops::Step watchStep(std::string executablePath, std::string home, RemoveService removeService,
                                std::function<void()> exitProcess = {});

// Pause of the executable watch loop, which also comes before its first check.
inline constexpr double watchPeriod = 60;

}  // namespace tarnwick::executable
