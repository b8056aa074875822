#include "cli/UsageCommand.hpp"

#include <exception>
#include <optional>

#include "cli/ExitStatus.hpp"
#include "cli/Report.hpp"
#include "client/ServiceClient.hpp"
#include "core/Config.hpp"

namespace tarnwick::usageCommand {

int run(const std::filesystem::path& home) {
  try {
    ServiceClient client(Config::load(home));
    report::out(client.request("GET", "/v1/usage", std::nullopt, 130));
    return exitStatus::success;
  } catch (const std::exception&) {
    // A configuration that cannot be read and a service that cannot answer read the same.
    report::err(kNotRunning);
    return exitStatus::failure;
  }
}

}  // namespace tarnwick::usageCommand
