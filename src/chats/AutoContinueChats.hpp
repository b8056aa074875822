#pragma once
// What auto-continue uses of the chat service: its accounts store, transcript queries, moves between
// chats, deliveries and the family of moved chats in ~/.tarnwick/moved-chats.json.
#include <memory>

#include "accounts/AutoContinue.hpp"

namespace tarnwick {

class Sessions;

class AutoContinueChats : public AutoContinue::ChatService {
 public:
  // `accounts` is the accounts store the chat service runs its agents on.
  AutoContinueChats(std::shared_ptr<Sessions> sessions, std::shared_ptr<Accounts> accounts)
      : sessions_(std::move(sessions)), accounts_(std::move(accounts)) {}

  std::shared_ptr<Accounts> accounts() const override;
  asio::awaitable<std::optional<std::string>> continuation(Agent agent, std::string of, Date since) override;
  asio::awaitable<void> setMoved(Agent agent, std::string from, std::string to) override;
  asio::awaitable<bool> recorded(Agent agent, std::string id, std::string marker, Date since) override;
  asio::awaitable<std::optional<Date>> lastActivity(Agent agent, std::string id) override;
  asio::awaitable<std::optional<std::string>> summaryProject(Agent agent, std::string id) override;
  asio::awaitable<std::optional<int64_t>> contextSize(Agent agent, std::string id) override;
  asio::awaitable<std::optional<std::string>> prompt(PromptRequest request) override;
  std::set<std::string> family(const std::string& agent, const std::string& id) const override;

 private:
  std::shared_ptr<Sessions> sessions_;
  std::shared_ptr<Accounts> accounts_;
};

}  // namespace tarnwick
