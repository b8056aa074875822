// Small questions other services ask about one chat's transcript without building a feed: whether a
// message they typed reached it, when it was last active, and the usage figures.
#include <algorithm>

#include "base/Text.hpp"
#include "chats/Sessions.hpp"
#include "platform/FileTree.hpp"

namespace tarnwick {

namespace {

// How far back from the end `recorded` looks.
constexpr int64_t kRecordedWindow = 400'000;
// A message counts as recorded when its line's time is at most this much before it was sent (the
// clocks of the agent and of this service may differ a little).
constexpr double kRecordedSlack = 5;

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The text of the first `"timestamp":"…"` in a line that has at least one character before its
// closing quote.
std::optional<std::string_view> timestampText(std::string_view line) {
  static constexpr std::string_view kKey = "\"timestamp\":\"";
  size_t at = 0;
  while ((at = line.find(kKey, at)) != std::string_view::npos) {
    size_t start = at + kKey.size();
    size_t end = line.find('"', start);
    if (end == std::string_view::npos) return std::nullopt;
    if (end > start) return line.substr(start, end - start);
    ++at;
  }
  return std::nullopt;
}

}  // namespace

bool Sessions::holdsMarker(std::string_view tail, bool cut, std::string_view marker, Date since) {
  // A window that starts inside a character begins with at most three of its continuation bytes.
  if (cut)
    for (int i = 0; i < 3 && !tail.empty() && isContinuation(static_cast<unsigned char>(tail.front())); ++i)
      tail.remove_prefix(1);
  // The unterminated last line is still being written (or was torn); the next query sees it whole.
  size_t lastNewline = tail.rfind('\n');
  tail = lastNewline == std::string_view::npos ? std::string_view() : tail.substr(0, lastNewline + 1);
  Date earliest = since.addingSeconds(-kRecordedSlack);
  // From the last line to the first; `end` is just past the line feed of the line looked at.
  size_t end = tail.size();
  while (end > 0) {
    size_t feed = end - 1;
    size_t start = 0;
    if (feed > 0) {
      size_t previous = tail.rfind('\n', feed - 1);
      if (previous != std::string_view::npos) start = previous + 1;
    }
    std::string_view raw = tail.substr(start, feed - start);
    end = start;
    if (raw.empty()) continue;
    // Each line is decoded on its own, invalid bytes replaced, so binary tool output or a torn line
    // elsewhere never hides the message.
    std::string line = text::sanitizeUtf8(raw);
    if (line.find(marker) == std::string::npos) continue;
    auto stamp = timestampText(line);
    if (!stamp) continue;
    auto t = Date::parseInternet(*stamp, Date::Fractions::required);
    if (!t) t = Date::parseInternet(*stamp, Date::Fractions::refused);
    if (t && *t >= earliest) return true;
  }
  return false;
}

asio::awaitable<bool> Sessions::recorded(Agent agent, std::string id, std::string marker, Date since) {
  return onStrand(recordedBody(agent, std::move(id), std::move(marker), since));
}

asio::awaitable<bool> Sessions::recordedBody(Agent agent, std::string id, std::string marker, Date since) {
  auto url = fileHere(agent, id);
  if (!url) co_return false;
  auto a = platform::attributesOf(*url, true);
  if (!a || !a->regular) co_return false;
  int64_t from = std::max<int64_t>(0, a->size - kRecordedWindow);
  Slice slice = read(*url, from, a->size - from);
  co_return holdsMarker(slice.data, from > 0, marker, since);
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
  co_return TokenUsage::of(agent, *url);
}

}  // namespace tarnwick
