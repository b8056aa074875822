#pragma once
// The background service's commands: `install-service` and `uninstall-service` (no configuration
// needed), `setup-status`, and what `serve` is handed from the installer (the removal of the sign-in
// service once the program is deleted).
#include <filesystem>

#include "cli/CLIArguments.hpp"
#include "server/Serve.hpp"

namespace tarnwick {
class ServiceClient;
struct Config;
}  // namespace tarnwick

namespace tarnwick::serviceCommands {

int install(const std::filesystem::path& home);
int uninstall(const std::filesystem::path& home);
int setupStatus(const CLIArguments& arguments, const std::filesystem::path& home, const Config& config,
                const ServiceClient& client);

// The options of `serve`: the sign-in service's removal, and the executable watch's pause from
// TARNWICK_APP_WATCH_SECONDS (0.05 to 60) when set.
Composition::Options serveOptions();

}  // namespace tarnwick::serviceCommands
