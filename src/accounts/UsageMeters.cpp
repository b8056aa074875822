#include "accounts/UsageMeters.hpp"

#include <string>

namespace tarnwick::usageMeters {

namespace {

// Parsed values nest at most json::kMaxNesting deep, so the recursion is bounded.
const json::Value* findIn(std::string_view key, const json::Value& in) {
  if (in.is_object()) {
    auto it = in.find(std::string(key));
    if (it != in.end()) return &*it;
    for (const auto& member : in) {
      if (const auto* hit = findIn(key, member)) return hit;
    }
  } else if (in.is_array()) {
    for (const auto& element : in) {
      if (const auto* hit = findIn(key, element)) return hit;
    }
  }
  return nullptr;
}

}  // namespace

std::optional<json::Value> find(std::string_view key, const json::Value& in) {
  const auto* hit = findIn(key, in);
  if (!hit) return std::nullopt;
  return *hit;
}

}  // namespace tarnwick::usageMeters
