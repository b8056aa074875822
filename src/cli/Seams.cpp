#include "cli/Seams.hpp"

#include "base/Errors.hpp"
#include "setup/SystemIntegration.hpp"

namespace tarnwick::seams {

std::string qrTerminal(std::string_view text) {
  try {
    return SystemIntegration::qrTerminal(text);
  } catch (const IntegrationError&) {  // expected: without a drawn code the caller shows the text itself
    return {};
  }
}

}  // namespace tarnwick::seams
