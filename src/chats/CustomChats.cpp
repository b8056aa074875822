#include "chats/CustomChats.hpp"

#include "core/ServiceError.hpp"

namespace tarnwick {

namespace {

const char* const kNoCustomAgent = "That agent isn't set up on your Mac (~/.tarnwick/custom-agents.json).";

}  // namespace

std::vector<SessionSummary> CustomChats::summaries(double, Date) const { return {}; }

SessionFeed CustomChats::feed(const std::string&, std::optional<int64_t>) const { throw ServiceError::notFound(); }

asio::awaitable<void> CustomChats::stop(std::string) { throw ServiceError::notFound(); }

std::vector<CustomChats::Definition> CustomChats::definitions() const { return {}; }

std::string CustomChats::start(const std::string&, const std::string&, const std::string&) {
  throw ServiceError::startFailed(kNoCustomAgent);
}

void CustomChats::send(const std::string&, const std::string&) { throw ServiceError::startFailed(kNoCustomAgent); }

}  // namespace tarnwick
