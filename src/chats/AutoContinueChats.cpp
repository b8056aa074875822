#include "chats/AutoContinueChats.hpp"

#include "chats/MovedChats.hpp"
#include "chats/Sessions.hpp"

namespace tarnwick {

std::shared_ptr<Accounts> AutoContinueChats::accounts() const { return accounts_; }

asio::awaitable<std::optional<std::string>> AutoContinueChats::continuation(Agent agent, std::string of, Date since) {
  return sessions_->continuation(agent, std::move(of), since);
}

asio::awaitable<void> AutoContinueChats::setMoved(Agent agent, std::string from, std::string to) {
  return sessions_->setMoved(agent, std::move(from), std::move(to));
}

asio::awaitable<bool> AutoContinueChats::recorded(Agent agent, std::string id, std::string marker, Date since) {
  return sessions_->recorded(agent, std::move(id), std::move(marker), since);
}

asio::awaitable<std::optional<Date>> AutoContinueChats::lastActivity(Agent agent, std::string id) {
  return sessions_->lastActivity(agent, std::move(id));
}

asio::awaitable<std::optional<std::string>> AutoContinueChats::summaryProject(Agent agent, std::string id) {
  return sessions_->summaryProject(agent, std::move(id));
}

asio::awaitable<std::optional<int64_t>> AutoContinueChats::contextSize(Agent agent, std::string id) {
  return sessions_->contextSize(agent, std::move(id));
}

asio::awaitable<std::optional<std::string>> AutoContinueChats::prompt(PromptRequest request) {
  return sessions_->prompt(std::move(request));
}

std::set<std::string> AutoContinueChats::family(const std::string& agent, const std::string& id) const {
  return MovedChats::copies(agent, id, sessions_->home());
}

}  // namespace tarnwick
