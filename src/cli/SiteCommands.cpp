#include "cli/SiteCommands.hpp"

#include <string>

#include "cli/ExitStatus.hpp"
#include "cli/Report.hpp"
#include "cli/SavedListInput.hpp"
#include "projects/Sites.hpp"

namespace tarnwick::siteCommands {

// The owner's synchronous forms: the command needs neither its discovery nor an executor.
int list(const std::filesystem::path& home) {
  report::printJSON(Sites::readDefinitions(home));
  return exitStatus::success;
}

int save(const std::filesystem::path& home) {
  std::string data = savedLists::readInput(Sites::kMaxFileBytes);
  Sites::writeDefinitions(home, data);
  report::out(kSaved);
  return exitStatus::success;
}

}  // namespace tarnwick::siteCommands
