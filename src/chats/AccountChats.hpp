#pragma once
// What the accounts store uses of the chat service: the running live terminals, a switch of account
// in one of them, and where the agents' programs are.
#include <filesystem>

#include "accounts/Accounts.hpp"
#include "chats/LiveTerminals.hpp"

namespace tarnwick {

class AccountChats : public Accounts::Chats {
 public:
  explicit AccountChats(std::filesystem::path home) : home_(std::move(home)) {}

  std::vector<Accounts::LiveChat> records() const override;
  // The account found in the terminal's agent process's environment, remembered per wrapper process
  // by this object.
  std::optional<std::string> cachedRunningAccount(const Accounts::LiveChat& chat) override;
  // The terminal's switch request; accepted when it answers ok.
  bool switchAccount(const std::map<std::string, std::string>& environment, const Accounts::LiveChat& in) override;
  std::optional<std::filesystem::path> locate(std::string_view program) const override;

 private:
  std::filesystem::path home_;
  LiveTerminals::AccountCache known_;
};

}  // namespace tarnwick
