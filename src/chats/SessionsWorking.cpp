// Whether the agent is still busy with a chat's last turn: the transcript index keeps the turn marks
// of each transcript version and reads the receipts of turns the developer stopped.
#include "chats/Sessions.hpp"
#include "chats/TranscriptIndex.hpp"

namespace tarnwick {

asio::awaitable<bool> Sessions::working(Agent agent, Path url, Date now) {
  return onStrand(&Sessions::workingHere, agent, std::move(url), now);
}

asio::awaitable<turnMarks::TurnState> Sessions::turnProgress(Agent agent, Path url, Date now) {
  return onStrand(&Sessions::turnProgressHere, agent, std::move(url), now);
}

bool Sessions::workingHere(Agent agent, const Path& url, Date now) { return index_->working(agent, url, now); }

turnMarks::TurnState Sessions::turnProgressHere(Agent agent, const Path& url, Date now) const {
  return index_->turnProgress(agent, url, now);
}

Sessions::Path Sessions::stopReceipt(const Path& url) const { return index_->stopReceipt(url); }

}  // namespace tarnwick
