#include "cli/Unbuilt.hpp"

#include "cli/ExitStatus.hpp"
#include "cli/Report.hpp"

namespace tarnwick::unbuilt {

int notAvailable() {
  report::err(kNotAvailable);
  return exitStatus::failure;
}

std::optional<int> terminalClient(const std::filesystem::path&, const std::vector<std::string>&) {
  return std::nullopt;
}

}  // namespace tarnwick::unbuilt
