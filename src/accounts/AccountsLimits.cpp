// Usage limits and the chats that wait: recording a limit, the pauses' bookkeeping, limits that end
// early, waiting chats that can move, and the phone's requests on them.
#include <algorithm>

#include "accounts/Accounts.hpp"
#include "agents/claude/ClaudeStatusLine.hpp"
#include "core/ServiceError.hpp"

namespace tarnwick {

namespace {

constexpr double kDefaultLimit = 1'800;  // a limit that names no reset
constexpr double kAfterReset = 60;       // a waiting chat carries on a minute after the reset
constexpr double kMoveAfter = 3;
constexpr double kHandedOffAgain = 20;
constexpr double kSentAgain = 25;
constexpr int64_t kMostTries = 8;
// A limited Claude account whose fresh status-line data shows less than this is free again.
constexpr double kStaleBelow = 90;
constexpr std::string_view kMovedAsAsked = "Moving this chat as you asked. Same chat, nothing is lost.";

bool ofChat(const Accounts::Pause& p, const std::string& agent, const std::string& chat) {
  return p.agent == agent && p.chat == chat;
}

Accounts::Pause* firstPause(Accounts::State& s, const std::string& agent, const std::string& chat) {
  for (auto& p : s.paused)
    if (ofChat(p, agent, chat)) return &p;
  return nullptr;
}

Accounts::Account* findAccount(Accounts::State& s, const std::string& agent, const std::string& id) {
  for (auto& a : s.accounts)
    if (a.agent == agent && a.id == id) return &a;
  return nullptr;
}

void dropPauses(Accounts::State& s, const std::string& agent, const std::string& chat) {
  std::erase_if(s.paused, [&](const Accounts::Pause& p) { return ofChat(p, agent, chat); });
}

// When a chat leaves the agent's active account, new chats leave it too.
void activeFollows(Accounts::State& s, const std::string& agent, const std::string& from, const std::string& to) {
  auto it = s.active.find(agent);
  std::string active = it == s.active.end() ? "main" : it->second;
  if (active == from) s.active[agent] = to;
}

}  // namespace

Accounts::Decision Accounts::noteLimit(const std::string& agent, const std::string& chat, const std::string& account,
                                       std::optional<Date> reset, Date now) {
  Date resets = reset.value_or(now.addingSeconds(kDefaultLimit));
  Decision decision;
  change([&](State& s) {
    if (auto* a = findAccount(s, agent, account)) a->limitedUntil = resets;
    dropPauses(s, agent, chat);
    if (s.autoSwitch) {
      if (auto to = replacement(s.accounts, agent, account, now)) {
        s.pinned[chatKey(agent, chat)] = to->id;
        activeFollows(s, agent, account, to->id);
        Pause p;
        p.agent = agent;
        p.chat = chat;
        p.account = to->id;
        p.until = now.addingSeconds(kMoveAfter);
        p.since = now;
        p.reason = "switched";
        p.from = account;
        s.paused.push_back(std::move(p));
        decision = Decision::switchedTo(to->id);
        return;
      }
    }
    if (s.autoContinue) {
      Pause p;
      p.agent = agent;
      p.chat = chat;
      p.account = account;
      p.until = resets.addingSeconds(kAfterReset);
      p.since = now;
      p.reason = "limit";
      s.paused.push_back(std::move(p));
      decision = Decision::pausedUntil(resets);
      return;
    }
    decision = Decision::ignored();
  });
  return decision;
}

std::vector<Accounts::Pause> Accounts::due(Date now) const {
  std::vector<Pause> out;
  read([&](const State& s) {
    for (const auto& p : s.paused)
      if (p.until <= now) out.push_back(p);
  });
  return out;
}

std::vector<Accounts::Pause> Accounts::unannounced() const {
  std::vector<Pause> out;
  read([&](const State& s) {
    for (const auto& p : s.paused)
      if (!p.announced) out.push_back(p);
  });
  return out;
}

void Accounts::announced(const std::string& agent, const std::string& chat) {
  change([&](State& s) {
    for (auto& p : s.paused)
      if (ofChat(p, agent, chat)) p.announced = true;
  });
}

std::optional<Accounts::Pause> Accounts::pause(const std::string& agent, const std::string& chat) const {
  std::optional<Pause> out;
  read([&](const State& s) {
    for (const auto& p : s.paused)
      if (ofChat(p, agent, chat)) {
        out = p;
        return;
      }
  });
  return out;
}

void Accounts::resolve(const std::string& agent, const std::string& chat) {
  change([&](State& s) { dropPauses(s, agent, chat); });
}

void Accounts::retry(const std::string& agent, const std::string& chat, double after, Date now) {
  change([&](State& s) {
    auto* p = firstPause(s, agent, chat);
    if (!p) return;
    p->tries += 1;
    if (p->tries > kMostTries) {
      s.paused.erase(s.paused.begin() + (p - s.paused.data()));
    } else {
      p->until = now.addingSeconds(after);
    }
  });
}

void Accounts::handedOff(const std::string& agent, const std::string& chat, Date now) {
  change([&](State& s) {
    auto* p = firstPause(s, agent, chat);
    if (!p) return;
    p->handedOff = true;
    p->until = now.addingSeconds(kHandedOffAgain);
  });
}

void Accounts::sent(const std::string& agent, const std::string& chat, Date now) {
  change([&](State& s) {
    auto* p = firstPause(s, agent, chat);
    if (!p) return;
    p->sentAt = now;
    p->tries += 1;
    p->until = now.addingSeconds(kSentAgain);
  });
}

void Accounts::dropStaleLimits(Date now) {
  std::vector<Account> copy = snapshot().accounts;
  // The status-line files are read without the lock.
  std::vector<Account> selected;
  for (const auto& a : copy) {
    if (!a.limitedUntil || *a.limitedUntil <= now || !rulesOf(a.agent).statusLineLimits) continue;
    auto saved = ClaudeStatusLine::saved(home_, a.id);
    if (!saved || now.secondsSince(saved->at) >= kFreshStatus) continue;
    auto used = usage(a.agent, a.id, now);
    if (used && *used < kStaleBelow) selected.push_back(a);
  }
  if (selected.empty()) return;
  change([&](State& s) {
    for (const auto& chosen : selected) {
      auto* a = findAccount(s, chosen.agent, chosen.id);
      if (!a) continue;
      a->limitedUntil.reset();
      for (auto& p : s.paused)
        if (p.agent == chosen.agent && p.account == chosen.id && p.reason == "limit") p.until = now;
    }
  });
}

void Accounts::wakeWaiting(Date now) {
  bool waiting = false;
  read([&](const State& s) {
    if (!s.autoSwitch) return;
    waiting = std::any_of(s.paused.begin(), s.paused.end(),
                          [&](const Pause& p) { return p.reason == "limit" && p.until > now; });
  });
  if (!waiting) return;
  change([&](State& s) {
    if (!s.autoSwitch) return;
    for (auto& p : s.paused) {
      if (p.reason != "limit" || p.until <= now) continue;
      auto to = replacement(s.accounts, p.agent, p.account, now);
      if (!to) continue;
      s.pinned[chatKey(p.agent, p.chat)] = to->id;
      activeFollows(s, p.agent, p.account, to->id);
      p.from = p.account;
      p.account = to->id;
      p.reason = "switched";
      p.until = now;
      p.since = now;
    }
  });
}

void Accounts::continueNow(const std::string& agent, const std::string& chat, Date now) {
  change([&](State& s) {
    auto* p = firstPause(s, agent, chat);
    if (!p) throw ServiceError::notFound();
    if (p->reason != "limit") {
      p->until = now;
      return;
    }
    auto* a = findAccount(s, agent, p->account);
    if (!a || !a->limitedUntil || *a->limitedUntil <= now) {
      p->until = now;
      return;
    }
    if (s.autoSwitch) {
      if (auto to = replacement(s.accounts, agent, p->account, now)) {
        s.pinned[chatKey(agent, chat)] = to->id;
        p->account = to->id;
        p->reason = "switched";
        p->until = now;
        return;
      }
    }
    throw ServiceError::startFailed("Every " + std::string(rulesOf(agent).shortName) +
                                    " account is out of usage until " + clock(*a->limitedUntil, now) +
                                    ". Tarnwick carries on with this chat by itself then.");
  });
}

void Accounts::moveNow(const std::string& agent, const std::string& chat, const std::string& to, Date now) {
  change([&](State& s) {
    std::string current = "main";
    if (auto pin = s.pinned.find(chatKey(agent, chat)); pin != s.pinned.end()) {
      current = pin->second;
    } else if (auto active = s.active.find(agent); active != s.active.end()) {
      current = active->second;
    }
    if (current == to) return;
    s.pinned[chatKey(agent, chat)] = to;
    dropPauses(s, agent, chat);
    Pause p;
    p.agent = agent;
    p.chat = chat;
    p.account = to;
    p.until = now;
    p.since = now;
    p.reason = "switched";
    p.announced = true;
    p.from = current;
    p.why = std::string(kMovedAsAsked);
    s.paused.push_back(std::move(p));
  });
}

void Accounts::pin(const std::string& agent, const std::string& chat, const std::string& account) {
  change([&](State& s) { s.pinned[chatKey(agent, chat)] = account; });
}

void Accounts::settings(std::optional<bool> autoSwitch, std::optional<bool> autoContinue) {
  change([&](State& s) {
    if (autoSwitch) s.autoSwitch = *autoSwitch;
    if (autoContinue) s.autoContinue = *autoContinue;
    if (!s.autoContinue) std::erase_if(s.paused, [](const Pause& p) { return p.reason == "limit"; });
  });
}

}  // namespace tarnwick
