#include "chats/TokenUsage.hpp"

namespace tarnwick {

// The usage subsystem reads the usage records; nothing is known before it does.
std::optional<int64_t> TokenUsage::context(const std::filesystem::path&) { return std::nullopt; }

std::optional<TokenUse> TokenUsage::of(Agent, const std::filesystem::path&) { return std::nullopt; }

}  // namespace tarnwick
