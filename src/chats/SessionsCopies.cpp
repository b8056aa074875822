// Chats that continue elsewhere: moves recorded between chat ids (the listing's), copies of a Claude
// transcript that carry a chat on under a new id, and a transcript two running copies of the agent
// write at once (the transcript index's).
#include "chats/ChatListing.hpp"
#include "chats/Sessions.hpp"
#include "chats/TranscriptIndex.hpp"

namespace tarnwick {

asio::awaitable<std::optional<std::string>> Sessions::movedTo(Agent agent, std::string id) {
  return onStrandOf(listing_.get(), &ChatListing::movedTo, agent, std::move(id), nullptr);
}

asio::awaitable<void> Sessions::setMoved(Agent agent, std::string from, std::string to) {
  return onStrand(&Sessions::setMovedHere, agent, std::move(from), std::move(to));
}

asio::awaitable<std::optional<std::string>> Sessions::continuation(Agent agent, std::string of, Date since) {
  return onStrandOf(index_.get(), &TranscriptIndex::continuation, agent, std::move(of), since);
}

asio::awaitable<void> Sessions::linkUnrecordedCopies(std::vector<std::pair<SessionSummary, Path>> list) {
  return onStrandOf(listing_.get(), &ChatListing::linkUnrecordedCopies, std::move(list));
}

asio::awaitable<std::optional<std::vector<ChatCopy>>> Sessions::copies(Path file, Date now) {
  return onStrandOf(index_.get(), &TranscriptIndex::copies, std::move(file), now);
}

void Sessions::setMovedHere(Agent agent, const std::string& from, const std::string& to) {
  listing_->setMoved(agent, from, to);
  forgetListings();
}

}  // namespace tarnwick
