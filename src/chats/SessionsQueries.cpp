// Small questions other services ask about one chat's transcript without building a feed: whether a
// message they typed reached it, when it was last active, and the usage figures.
#include <algorithm>

#include "chats/Sessions.hpp"
#include "platform/FileTree.hpp"
#include "transcripts/TranscriptFiles.hpp"

namespace tarnwick {

namespace {

// How far back from the end `recorded` looks.
constexpr int64_t kRecordedWindow = 400'000;

}  // namespace

asio::awaitable<bool> Sessions::recorded(Agent agent, std::string id, std::string marker, Date since) {
  return onStrand(recordedBody(agent, std::move(id), std::move(marker), since));
}

asio::awaitable<bool> Sessions::recordedBody(Agent agent, std::string id, std::string marker, Date since) {
  auto url = fileHere(agent, id);
  if (!url) co_return false;
  auto a = platform::attributesOf(*url, true);
  if (!a || !a->regular) co_return false;
  int64_t from = std::max<int64_t>(0, a->size - kRecordedWindow);
  transcriptFiles::Slice slice = transcriptFiles::read(*url, from, a->size - from);
  co_return transcriptFiles::holdsMarker(slice.data, from > 0, marker, since);
}

asio::awaitable<std::optional<Date>> Sessions::lastActivity(Agent agent, std::string id) {
  return onStrand(lastActivityBody(agent, std::move(id)));
}

asio::awaitable<std::optional<Date>> Sessions::lastActivityBody(Agent agent, std::string id) {
  auto url = fileHere(agent, id);
  if (!url) co_return std::nullopt;
  auto a = platform::attributesOf(*url);
  if (!a) co_return std::nullopt;
  co_return a->modifiedAt;
}

asio::awaitable<std::optional<std::string>> Sessions::summaryProject(Agent agent, std::string id) {
  return onStrand(summaryProjectBody(agent, std::move(id)));
}

asio::awaitable<std::optional<std::string>> Sessions::summaryProjectBody(Agent agent, std::string id) {
  auto url = fileHere(agent, id);
  if (!url) co_return std::nullopt;
  auto summary = summaryHere(agent, *url);
  if (!summary) co_return std::nullopt;
  co_return summary->project;
}

asio::awaitable<std::optional<int64_t>> Sessions::contextSize(Agent agent, std::string id) {
  return onStrand(contextSizeBody(agent, std::move(id)));
}

asio::awaitable<std::optional<int64_t>> Sessions::contextSizeBody(Agent agent, std::string id) {
  if (agent != Agent::claude) co_return std::nullopt;
  auto url = fileHere(agent, id);
  if (!url) co_return std::nullopt;
  co_return TokenUsage::context(*url);
}

asio::awaitable<std::optional<TokenUse>> Sessions::tokenUse(Agent agent, std::string id) {
  return onStrand(tokenUseBody(agent, std::move(id)));
}

asio::awaitable<std::optional<TokenUse>> Sessions::tokenUseBody(Agent agent, std::string id) {
  auto url = fileHere(agent, id);
  if (!url) co_return std::nullopt;
  co_return tokenUsage_.of(agent, *url);
}

}  // namespace tarnwick
