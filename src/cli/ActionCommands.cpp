#include "cli/ActionCommands.hpp"

#include <string>

#include "cli/ExitStatus.hpp"
#include "cli/Report.hpp"
#include "cli/SavedListInput.hpp"
#include "projects/Actions.hpp"

namespace tarnwick::actionCommands {

int list(const std::filesystem::path& home) {
  report::printJSON(Actions::readDefinitions(home));
  return exitStatus::success;
}

int save(const std::filesystem::path& home) {
  std::string data = savedLists::readInput(Actions::kMaxListBytes);
  Actions::writeDefinitions(home, data);
  report::out(kSaved);
  return exitStatus::success;
}

}  // namespace tarnwick::actionCommands
