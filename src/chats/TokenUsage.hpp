#pragma once
// How much of the model a chat has used, as read from its transcript's usage records. This is the
// chat service's window onto the usage subsystem: that subsystem fills these answers in; until it
// does they find nothing, and every caller already treats nothing as "not known".
#include <cstdint>
#include <filesystem>
#include <optional>

#include "core/Models.hpp"

namespace tarnwick {

// A chat's token totals.
struct TokenUse {
  int64_t replies = 0;  // assistant replies counted
  int64_t fresh = 0;    // input tokens not served from the cache
  int64_t cached = 0;   // input tokens served from the cache
  int64_t output = 0;
  bool operator==(const TokenUse&) const = default;
};

class TokenUsage {
 public:
  // The context size in tokens of the newest usage record near the end of a Claude transcript.
  static std::optional<int64_t> context(const std::filesystem::path& url);
  // The token totals of one chat's transcript.
  static std::optional<TokenUse> of(Agent agent, const std::filesystem::path& url);
};

}  // namespace tarnwick
