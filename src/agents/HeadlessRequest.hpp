#pragma once
// One message for a run of an agent's program without a terminal: the chat it continues and what the
// phone chose, as the adapters turn them into the program's arguments. The chat service's launch
// request carries these beside its own bookkeeping.
#include <optional>
#include <string>
#include <vector>

namespace tarnwick {

struct HeadlessRequest {
  std::optional<std::string> resume;  // the chat to continue; none: a new chat
  std::optional<std::string> copy;    // Claude: the new chat's id, or with `resume` the fork's
  std::optional<std::string> model;
  std::vector<std::string> flags;
  bool forkCodex = false;
};

}  // namespace tarnwick
