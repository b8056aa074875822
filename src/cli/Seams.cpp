#include "cli/Seams.hpp"

namespace tarnwick::seams {

std::string qrTerminal(std::string_view) { return {}; }

}  // namespace tarnwick::seams
