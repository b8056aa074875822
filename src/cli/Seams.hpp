#pragma once
// Where the command line calls parts that other parts of the build fill in.
#include <string>
#include <string_view>

namespace tarnwick::seams {

// The text as a QR code drawn for a terminal, in one piece; empty while the installation's QR
// rendering is not in this build (the caller then shows the text itself).
std::string qrTerminal(std::string_view text);

}  // namespace tarnwick::seams
