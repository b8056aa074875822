#pragma once
// Output of an agent's local command as the phone shows it.
#include <string>
#include <string_view>

namespace tarnwick {

struct AgentCommand {
  // The text without its terminal control sequences (ESC "[", parameters 0-9 ; ?, intermediates
  // space to "/", one final byte "@" to "~"), trimmed of white space and line breaks.
  static std::string plain(std::string_view text);
};

}  // namespace tarnwick
