#include "chats/AccountChats.hpp"

#include "chats/LiveTerminals.hpp"
#include "chats/Sessions.hpp"

namespace tarnwick {

namespace {

constexpr double kSwitchWait = 5;

}  // namespace

std::vector<Accounts::LiveChat> AccountChats::records() const {
  std::vector<Accounts::LiveChat> out;
  for (auto& r : LiveTerminals::records(home_)) out.push_back({r.pid, r.agent, r.sessionID, r.account, r.socket});
  return out;
}

std::optional<std::string> AccountChats::cachedRunningAccount(const Accounts::LiveChat&) { return std::nullopt; }

bool AccountChats::switchAccount(const std::map<std::string, std::string>& environment, const Accounts::LiveChat& in) {
  LiveRecord record;
  record.pid = in.pid;
  record.agent = in.agent;
  record.sessionID = in.sessionID;
  record.account = in.account;
  record.socket = in.socket;
  json::Value request = json::Value::object();
  request["switch"] = json::encode(json::toValue(environment));
  auto answer = LiveTerminals::exchange(request, record, kSwitchWait);
  if (!answer) return false;
  auto ok = answer->find("ok");
  return ok != answer->end() && ok->is_boolean() && ok->get<bool>();
}

std::optional<std::filesystem::path> AccountChats::locate(std::string_view program) const {
  return Sessions::locate(program, home_);
}

}  // namespace tarnwick
