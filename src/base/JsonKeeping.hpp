#pragma once
// Reading long records of which only a few members are wanted (agents' logs): the rest is checked as
// JSON but never built.
#include <optional>
#include <string_view>

#include "base/Json.hpp"

namespace tarnwick::json {

// Whether a member is built: its key and the number of arrays and objects open around it (1 for
// the members of a top-level object). A member refused is read and checked but left out, with
// everything in it.
using KeepMember = bool (*)(int depth, std::string_view key);
// As tryParse, building only the members `keep` accepts: what nlohmann's parse keeps with the same
// choice in its callback, and nothing where it refuses the text.
std::optional<Value> tryParseKeeping(std::string_view bytes, KeepMember keep);

}  // namespace tarnwick::json
