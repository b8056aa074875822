#pragma once
// `tarnwick serve`: the composition root above the HTTP server. It builds the store, the push
// service, the router and the server in their fixed order, starts the standing loops, prints the
// banner and keeps the process alive until a signal ends it.
#include <filesystem>
#include <optional>

#include "core/Config.hpp"

namespace tarnwick {

// Runs the service for `home` (the user's home folder, not ~/.tarnwick). Loads the configuration
// itself when none is given. Returns only on a failure: the failure report has then been written to
// standard error and the result is the exit status (1).
int serve(const std::filesystem::path& home, std::optional<Config> config = std::nullopt);

}  // namespace tarnwick
