#include "chats/AccountChats.hpp"

#include "agents/AgentPrograms.hpp"
#include "chats/LiveTerminals.hpp"

namespace tarnwick {

namespace {

LiveRecord recordOf(const Accounts::LiveChat& chat) {
  LiveRecord record;
  record.pid = chat.pid;
  record.startedAt = chat.startedAt;
  record.agent = chat.agent;
  record.sessionID = chat.sessionID;
  record.account = chat.account;
  record.socket = chat.socket;
  return record;
}

}  // namespace

std::vector<Accounts::LiveChat> AccountChats::records() const {
  std::vector<Accounts::LiveChat> out;
  for (auto& r : LiveTerminals::records(home_))
    out.push_back({r.pid, r.agent, r.sessionID, r.account, r.socket, r.startedAt});
  return out;
}

std::optional<std::string> AccountChats::cachedRunningAccount(const Accounts::LiveChat& chat) {
  return known_.account(recordOf(chat));
}

bool AccountChats::switchAccount(const std::map<std::string, std::string>& environment, const Accounts::LiveChat& in) {
  try {
    LiveTerminals::switchAccount(environment, recordOf(in));
    return true;
  } catch (const LiveSendError&) {
    return false;
  }
}

std::optional<std::filesystem::path> AccountChats::locate(std::string_view program) const {
  return agentPrograms::locate(program, home_);
}

}  // namespace tarnwick
