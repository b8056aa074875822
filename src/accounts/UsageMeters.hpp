#pragma once
// Small readers shared by the usage meters and the accounts over the agents' JSON output.
#include <optional>
#include <string_view>

#include "base/Json.hpp"

namespace tarnwick {

// A namespace, not a class: the usage subsystem adds the meters themselves (usage/UsageMeters.hpp).
namespace UsageMeters {

// The first value stored under `key`, depth first: in an object the key itself first, then inside
// each member value in turn; in an array each element in order. A JSON null found there is
// returned as it is.
std::optional<json::Value> find(std::string_view key, const json::Value& in);

}  // namespace UsageMeters

}  // namespace tarnwick
