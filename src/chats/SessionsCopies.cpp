// Chats that continue elsewhere: moves recorded between chat ids (the listing's), copies of a Claude
// transcript that carry a chat on under a new id, and a transcript two running copies of the agent
// write at once (the transcript index's).
#include <dirent.h>

#include <memory>

#include "agents/AgentKind.hpp"
#include "chats/ChatListing.hpp"
#include "chats/LiveTerminals.hpp"
#include "chats/Sessions.hpp"
#include "chats/TranscriptIndex.hpp"
#include "platform/FileTree.hpp"

namespace tarnwick {

namespace {

// A copy may be created a little before the moment the caller started waiting for it.
constexpr double kCreationSlack = 60;

}  // namespace

// --- public operations -----------------------------------------------------------------------------

asio::awaitable<std::optional<std::string>> Sessions::movedTo(Agent agent, std::string id) {
  return onStrand(&Sessions::movedToHere, agent, std::move(id));
}

asio::awaitable<void> Sessions::setMoved(Agent agent, std::string from, std::string to) {
  return onStrand(&Sessions::setMovedHere, agent, std::move(from), std::move(to));
}

asio::awaitable<std::optional<std::string>> Sessions::continuation(Agent agent, std::string of, Date since) {
  return onStrand(&Sessions::continuationHere, agent, std::move(of), since);
}

asio::awaitable<void> Sessions::linkUnrecordedCopies(std::vector<std::pair<SessionSummary, Path>> list) {
  return onStrand(&Sessions::linkUnrecordedCopiesHere, std::move(list));
}

asio::awaitable<std::optional<std::vector<ChatCopy>>> Sessions::copies(Path file, Date now) {
  return onStrand(&Sessions::copiesHere, std::move(file), now);
}

// --- on the strand ---------------------------------------------------------------------------------

std::optional<std::string> Sessions::movedToHere(Agent agent, const std::string& id) {
  return listing_->movedTo(agent, id, nullptr);
}

void Sessions::setMovedHere(Agent agent, const std::string& from, const std::string& to) {
  listing_->setMoved(agent, from, to);
  forgetListings();
}

void Sessions::linkUnrecordedCopiesHere(const std::vector<std::pair<SessionSummary, Path>>& list) {
  listing_->linkUnrecordedCopies(list);
}

std::optional<std::vector<ChatCopy>> Sessions::copiesHere(const Path& file, Date now) {
  return index_->copies(file, now);
}

std::optional<std::string> Sessions::continuationHere(Agent agent, const std::string& of, Date since) {
  TARNWICK_ASSERT_ON_STRAND(*this);
  if (!AgentKind::of(agent).continuesInCopies()) return std::nullopt;
  auto transcript = fileHere(agent, of);
  if (!transcript) return std::nullopt;
  const Path folder = transcript->parent_path();
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), &::closedir);
  if (!dir) return std::nullopt;
  const Date earliest = since.addingSeconds(-kCreationSlack);
  std::optional<std::pair<std::string, Date>> best;
  while (struct dirent* e = ::readdir(dir.get())) {
    Path candidate = folder / e->d_name;
    if (candidate.extension() != ".jsonl") continue;
    std::string id = candidate.stem().string();
    if (id == of) continue;
    auto a = platform::attributesOf(candidate, true);
    if (!a) continue;
    // Birth time where the file system records one; elsewhere the modification time stands in for
    // it, which a copy still being written keeps recent.
    std::optional<Date> created = a->createdAt ? a->createdAt : a->modifiedAt;
    if (!created || *created < earliest) continue;
    if (!LiveTerminals::isFork(candidate, *transcript)) continue;
    Date when = a->modifiedAt.value_or(*created);
    if (!best || when > best->second) best = {std::move(id), when};
  }
  if (!best) return std::nullopt;
  return best->first;
}

}  // namespace tarnwick
