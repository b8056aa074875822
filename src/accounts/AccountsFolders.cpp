// Account folders: where each account's configuration lives, adding an account, linking the
// default installation's shared items into its folder, and spreading trusted projects.
#include <sys/stat.h>

#include <algorithm>

#include "accounts/Accounts.hpp"
#include "agents/AgentKind.hpp"
#include "base/Files.hpp"
#include "base/Text.hpp"
#include "base/Uuid.hpp"
#include "core/Config.hpp"
#include "core/ServiceError.hpp"

namespace tarnwick {

namespace fs = std::filesystem;

std::optional<fs::path> Accounts::folder(const std::string& agent, const std::string& id) const {
  // Ids reach paths from the phone and from the file: only the two agents and plain names do.
  if (id == "main" || !hasAccounts(agent) || !files::safeName(id)) return std::nullopt;
  return stateFolder() / "accounts" / agent / id;
}

Accounts::Account Accounts::add(const std::string& agent, const std::optional<std::string>& name) {
  if (!hasAccounts(agent)) throw ServiceError::badRequest();
  if (name && !text::withinLimit(*name, kLongestAccountName)) throw ServiceError::badRequest();
  std::string id = text::asciiLower(uuid::make()).substr(0, 8);
  auto dir = folder(agent, id);
  if (!dir) throw ServiceError::badRequest();
  prepare(agent, *dir);
  size_t count = 0;
  read([&](const State& s) {
    count = static_cast<size_t>(
        std::count_if(s.accounts.begin(), s.accounts.end(), [&](const Account& a) { return a.agent == agent; }));
  });
  Account account;
  account.id = id;
  account.agent = agent;
  account.name = name ? *name : std::string(rulesOf(agent).accountName) + " " + std::to_string(count + 1);
  change([&](State& s) { s.accounts.push_back(account); });
  return account;
}

void Accounts::prepare(const std::string& agent, const fs::path& folder) const {
  files::ensureFolder(folder, 0700);
  const AgentKind* kind = AgentKind::named(agent);
  const AgentKind::AccountRules* rules = kind ? kind->accountRules() : nullptr;
  if (!rules) return;
  fs::path defaults = home_ / std::string(rules->defaultFolder);
  for (auto item : rules->createdItems) {
    std::error_code ignored;
    fs::create_directories(defaults / std::string(item), ignored);
  }
  for (auto item : rules->sharedItems) {
    fs::path source = defaults / std::string(item), target = folder / std::string(item);
    std::error_code ec;
    if (!fs::exists(source, ec)) continue;
    // A link already there stays wherever it points, and so does anything else in its place.
    auto there = fs::symlink_status(target, ec);
    if (!ec && fs::exists(there)) continue;
    fs::create_symlink(source, target);
  }
  kind->prepareAccountFolder(home_, folder);
}

}  // namespace tarnwick
