// The developer's operations on accounts: the active account, names, removal (with the chats running
// on it), sign-in through a script in a terminal window, and the status refresh.
#include <algorithm>
#include <chrono>
#include <thread>

#include "accounts/Accounts.hpp"
#include "agents/AgentKind.hpp"
#include "base/Errors.hpp"
#include "base/Files.hpp"
#include "base/Process.hpp"
#include "base/Text.hpp"
#include "core/ServiceError.hpp"
#include "platform/Workspace.hpp"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

constexpr double kSignInMark = 600;
constexpr std::string_view kRemovedReason = "That account was removed. Continuing this chat on another account…";
constexpr std::string_view kSameAccount = " (same account as another one)";

bool holds(const Accounts::State& s, const std::string& agent, const std::string& id) {
  return std::any_of(s.accounts.begin(), s.accounts.end(),
                     [&](const Accounts::Account& a) { return a.agent == agent && a.id == id; });
}

}  // namespace

void Accounts::use(const std::string& agent, const std::string& id) {
  change([&](State& s) {
    if (!holds(s, agent, id)) throw ServiceError::notFound();
    s.active[agent] = id;
  });
}

void Accounts::rename(const std::string& agent, const std::string& id, const std::string& name) {
  std::string trimmed = text::trimWhitespaceAndNewlines(name);
  if (trimmed.empty() || !text::withinLimit(trimmed, kLongestAccountName)) throw ServiceError::badRequest();
  change([&](State& s) {
    for (auto& a : s.accounts) {
      if (a.agent == agent && a.id == id) {
        a.name = trimmed;
        return;
      }
    }
    throw ServiceError::notFound();
  });
}

void Accounts::remove(const std::string& agent, const std::string& id) {
  if (id == "main") throw ServiceError::badRequest();
  auto dir = folder(agent, id);
  if (!dir) throw ServiceError::badRequest();
  bool there = false;
  read([&](const State& s) { there = holds(s, agent, id); });
  if (!there) throw ServiceError::notFound();

  moveLiveChats(agent, id);

  if (auto program = options_.chats ? options_.chats->locate(agent) : std::nullopt) {
    process::Options run;
    run.environment = runEnvironment(agent, id);
    run.timeout = options_.commandLimit;
    run.input = "";
    std::vector<std::string> args = rulesOf(agent).logout;
    try {
      process::run(program->string(), args, run);
    } catch (const std::exception&) {
      // The folder goes anyway, and with it the sign-in it held.
    }
  }

  // Never through a link: the folder links to the default installation's chats and settings.
  std::error_code ec;
  fs::remove_all(*dir, ec);

  change([&](State& s) {
    std::erase_if(s.accounts, [&](const Account& a) { return a.agent == agent && a.id == id; });
    if (auto it = s.active.find(agent); it != s.active.end() && it->second == id) s.active.erase(it);
    std::erase_if(s.pinned, [&](const auto& pin) { return pin.first.starts_with(agent + "|") && pin.second == id; });
    std::erase_if(s.paused,
                  [&](const Pause& p) { return p.agent == agent && p.account == id && p.reason == "switched"; });
  });
}

void Accounts::moveLiveChats(const std::string& agent, const std::string& off) {
  if (!options_.chats) return;
  std::vector<LiveChat> kept;
  for (auto& record : options_.chats->records()) {
    if (record.agent != agent || !record.sessionID) continue;
    std::optional<std::string> on = record.account;
    if (!on) on = options_.chats->cachedRunningAccount(record);
    if (!on) on = account(agent, record.sessionID);
    if (*on == off) kept.push_back(std::move(record));
  }
  if (kept.empty()) return;

  Date t = now();
  auto to = replacement(snapshot().accounts, agent, off, t);
  std::string target = to ? to->id : "main";
  bool accepted = false;
  for (const auto& record : kept) {
    change([&](State& s) { s.pinned[chatKey(agent, *record.sessionID)] = target; });
    auto env = environment(agent, target);
    env["TARNWICK_SWITCH_REASON"] = std::string(kRemovedReason);
    if (options_.chats->switchAccount(env, record)) accepted = true;
  }
  // The terminals restart their agents before the old account is signed out under them.
  if (accepted) std::this_thread::sleep_for(std::chrono::duration<double>(options_.switchWait));
}

std::map<std::string, std::string> Accounts::runEnvironment(const std::string& agent,
                                                            const std::string& account) const {
  auto env = process::currentEnvironment();
  std::string home = home_.string();
  env["HOME"] = home;
  env["PATH"] =
      home + "/.npm-global/bin:" + home + "/.local/bin:/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
  for (const auto& variable : AgentKind::accountVariables()) env.erase(variable);
  for (auto& [name, value] : environment(agent, account)) env[name] = value;
  return env;
}

namespace {

// The command line from its parts: the account's variables, the program and the subcommand, each
// quoted on its own, so no path can change what the line runs.
std::string commandLine(const std::map<std::string, std::string>& environment, const fs::path& program,
                        std::string_view subcommand) {
  std::vector<std::string> parts;
  std::string assignments;
  for (const auto& [name, value] : environment) {
    if (!assignments.empty()) assignments += ' ';
    assignments += name + "=" + process::shellWord(value);
  }
  parts.push_back(assignments);
  parts.push_back(process::shellWord(program.string()));
  parts.emplace_back(subcommand);
  std::string out;
  for (const auto& p : parts) {
    if (p.empty()) continue;
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out;
}

}  // namespace

std::optional<std::string> Accounts::loginCommand(const std::string& agent, const std::string& id) const {
  auto program = options_.chats ? options_.chats->locate(agent) : std::nullopt;
  if (!program) return std::nullopt;
  return commandLine(environment(agent, id), *program, rulesOf(agent).login);
}

std::optional<std::string> Accounts::statusCommand(const std::string& agent, const std::string& id) const {
  auto program = options_.chats ? options_.chats->locate(agent) : std::nullopt;
  if (!program) return std::nullopt;
  return commandLine(environment(agent, id), *program, rulesOf(agent).status);
}

fs::path Accounts::signInScript(const std::string& agent, const std::string& id) const {
  return stateFolder() / "accounts" / ("sign-in-" + agent + "-" + id + ".command");
}

std::string Accounts::signInText(const std::string& agent, const std::string& login, const std::string& status) {
  std::string who(rulesOf(agent).shortName);
  return "#!/bin/zsh\n"
         "clear\n"
         "echo 'Signing in a " +
         who +
         " account for Tarnwick.'\n"
         "echo 'Tip: if the browser opens on the wrong account, sign out there first, then sign in with the one you "
         "want.'\n"
         "echo\n" +
         login +
         "\n"
         "echo\n"
         "if " +
         status +
         " 2>/dev/null | grep -qE '^(Email:|Logged in)'; then\n"
         "  echo '✓ Signed in. Tarnwick shows it in a few seconds. You can close this window.'\n"
         "else\n"
         "  echo \"✗ The sign-in didn't finish. Run it again from Tarnwick → Accounts.\"\n"
         "fi\n";
}

void Accounts::openLogin(const std::string& agent, const std::string& id) {
  // Only an account on file, of an agent with accounts, gets a script and a terminal.
  bool there = false;
  read([&](const State& s) { there = holds(s, agent, id); });
  if (!there || !hasAccounts(agent) || !files::safeName(id)) throw ServiceError::notFound();
  auto login = loginCommand(agent, id);
  auto status = statusCommand(agent, id);
  if (!login || !status) throw ServiceError::notFound();

  files::ensureFolder(stateFolder() / "accounts", 0700);
  fs::path script = signInScript(agent, id);
  files::atomicWrite(script, signInText(agent, *login, *status), 0700);
  fs::permissions(script, fs::perms::owner_all, fs::perm_options::replace);
  options_.workspace->openInTerminal(script.string());

  change([&](State& s) {
    for (auto& a : s.accounts)
      if (a.agent == agent && a.id == id) {
        a.checkedAt.reset();
        break;
      }
  });
  std::lock_guard lock(mu_);
  signingIn_[chatKey(agent, id)] = now();
}

bool Accounts::watchingSignIn() const {
  std::lock_guard lock(mu_);
  return !signingIn_.empty();
}

void Accounts::refresh(double every, Date now) {
  std::vector<Account> picked;
  {
    std::lock_guard lock(mu_);
    if (refreshing_) return;
    refreshing_ = true;
    syncLocked();
    std::erase_if(signingIn_, [&](const auto& mark) { return now.secondsSince(mark.second) >= kSignInMark; });
    for (const auto& a : state_.accounts) {
      bool due = signingIn_.count(chatKey(a.agent, a.id)) || !a.checkedAt || now.secondsSince(*a.checkedAt) > every;
      if (due) picked.push_back(a);
    }
  }
  struct Done {
    Accounts* self;
    ~Done() {
      std::lock_guard lock(self->mu_);
      self->refreshing_ = false;
    }
  } done{this};

  for (const auto& a : picked) {
    auto program = options_.chats ? options_.chats->locate(a.agent) : std::nullopt;
    if (!program) continue;
    process::Options run;
    run.environment = runEnvironment(a.agent, a.id);
    run.timeout = options_.commandLimit;
    run.input = "";
    bool signedIn = false;
    std::optional<std::string> email, plan;
    try {
      const AgentKind& kind = kindOf(a.agent);
      auto result = process::run(program->string(), kind.accountRules()->check, run);
      auto state = kind.signIn(result.status, result.output);
      signedIn = state.signedIn;
      email = std::move(state.email);
      plan = std::move(state.plan);
    } catch (const std::exception&) {
      // Not started: not signed in.
    }

    change([&](State& s) {
      auto it = std::find_if(s.accounts.begin(), s.accounts.end(),
                             [&](const Account& x) { return x.agent == a.agent && x.id == a.id; });
      if (it == s.accounts.end()) return;
      it->signedIn = signedIn;
      it->checkedAt = now;
      if (plan) it->plan = plan;
      if (!email || email->empty()) return;
      if (signedIn && !it->name.starts_with(*email) && it->name.find('@') != std::string::npos) {
        // Another person's sign-in now: the old one's limit is no longer this account's.
        it->limitedUntil.reset();
        std::erase_if(s.paused,
                      [&](const Pause& p) { return p.agent == a.agent && p.account == a.id && p.reason == "limit"; });
      }
      bool taken = std::any_of(s.accounts.begin(), s.accounts.end(), [&](const Account& x) {
        return x.agent == a.agent && x.id != a.id && x.name == *email;
      });
      it->name = taken ? *email + std::string(kSameAccount) : *email;
    });
    if (signedIn) {
      std::lock_guard lock(mu_);
      signingIn_.erase(chatKey(a.agent, a.id));
    }
  }
}

}  // namespace tarnwick
