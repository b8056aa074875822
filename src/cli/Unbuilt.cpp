#include "cli/Unbuilt.hpp"

#include "cli/ExitStatus.hpp"
#include "cli/Report.hpp"

namespace tarnwick::unbuilt {

int notAvailable() {
  report::err(kNotAvailable);
  return exitStatus::failure;
}

}  // namespace tarnwick::unbuilt
