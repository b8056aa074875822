// The meters as one list: Codex, Claude Code, Cursor, Antigravity, with one kept list per service.
#include <exception>
#include <mutex>

#include "accounts/Accounts.hpp"
#include "accounts/ProviderUsage.hpp"
#include "accounts/UsageMeters.hpp"
#include "platform/FileTree.hpp"

namespace tarnwick::usageMeters {

namespace {

AgentUsage placeholder(const char* agent, const char* name, const char* note) {
  AgentUsage out;
  out.agent = agent;
  out.name = name;
  out.note = note;
  return out;
}

}  // namespace

Meters::Meters(providerUsage::Readings providers) : providers_(std::move(providers)) {}

std::vector<AgentUsage> Meters::noMeters(const fs::path& home) {
  std::vector<AgentUsage> out;
  std::error_code ec;
  if (fs::exists(fs::symlink_status(home / ".cursor", ec))) {
    auto reading = providers_.cursor(home);
    if (reading.value) {
      out.push_back(*reading.value);
    } else {
      out.push_back(placeholder("cursor", "Cursor",
                                reading.known ? "Sign in to Cursor (or run cursor-agent login) to see its usage here."
                                              : "Reading Cursor usage\u2026"));
    }
  }
  if (providerUsage::agyExecutable(home) || fs::exists(fs::symlink_status(home / ".gemini" / "antigravity-cli", ec))) {
    auto reading = providers_.antigravity(home);
    if (reading.value) {
      out.push_back(*reading.value);
    } else {
      out.push_back(placeholder("gemini", "Antigravity",
                                reading.known ? "Sign in with agy (version 1.1.11 or newer) to see its usage here."
                                              : "Reading Antigravity usage\u2026"));
    }
  }
  return out;
}

std::vector<AgentUsage> Meters::read(const fs::path& home, Date now) {
  {
    std::lock_guard guard(lock_);
    const auto& c = last_;
    if (c && c->home == home && !(c->at > now) && now.secondsSince(c->at) < 30) return c->value;
  }
  std::vector<AgentUsage> out;
  if (auto entry = codex(home, now)) out.push_back(std::move(*entry));
  std::optional<std::string> account;
  try {
    Accounts accounts(home);
    account = accounts.account("claude", std::nullopt);
  } catch (const std::exception&) {
  }
  if (auto entry = claude(home, now, account)) out.push_back(std::move(*entry));
  for (auto& entry : noMeters(home)) out.push_back(std::move(entry));
  std::lock_guard guard(lock_);
  last_ = Kept{home, now, out};
  return out;
}

std::vector<AgentUsage> Meters::read(const fs::path& home, Date now, const std::optional<std::string>& chat) {
  auto list = read(home, now);
  if (!chat) return list;
  std::string running, fresh;
  try {
    Accounts accounts(home);
    running = accounts.runningOn("claude", *chat);
    fresh = accounts.account("claude", std::nullopt);
  } catch (const std::exception&) {
    return list;
  }
  if (running == fresh) return list;
  auto entry = claude(home, now, running);
  if (!entry) return list;
  for (auto& e : list) {
    if (e.agent == "claude") e = *entry;
  }
  return list;
}

}  // namespace tarnwick::usageMeters
