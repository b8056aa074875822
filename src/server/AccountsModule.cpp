#include <cstdlib>
#include <set>
#include <string>

#include "accounts/Accounts.hpp"
#include "accounts/AutoContinue.hpp"
#include "accounts/StopWatcher.hpp"
#include "accounts/UsageMeters.hpp"
#include "agents/claude/ClaudeStatusLine.hpp"
#include "api/AccountRoutes.hpp"
#include "api/UsageRoutes.hpp"
#include "base/Caught.hpp"
#include "chats/AccountChats.hpp"
#include "chats/AutoContinueChats.hpp"
#include "chats/MovedChats.hpp"
#include "chats/WatchedLogs.hpp"
#include "platform/IdleTime.hpp"
#include "platform/Workspace.hpp"
#include "server/Modules.hpp"
#include "terminal/LiveRecords.hpp"

namespace tarnwick::modules {

namespace {

// The accounts of the chat service: its live terminals, the terminal window that sign-ins open in,
// and how long a removal lets moved terminals restart (TARNWICK_SWITCH_WAIT seconds, when set).
Accounts::Options accountOptions(const std::filesystem::path& home, std::shared_ptr<Clock> clock,
                                 std::shared_ptr<const platform::Workspace> workspace) {
  Accounts::Options options;
  options.clock = std::move(clock);
  options.chats = std::make_shared<AccountChats>(home);
  options.workspace = std::move(workspace);
  if (const char* wait = std::getenv("TARNWICK_SWITCH_WAIT")) {
    char* end = nullptr;
    double seconds = std::strtod(wait, &end);
    if (end != wait && *end == 0 && seconds >= 0 && seconds <= 60) options.switchWait = seconds;
  }
  return options;
}

// A usage limit found in an agent's log counts only for a chat that runs in a live terminal (under
// its own id or one it continued as); it is then recorded for the account that chat runs on, with
// the reset its message names, else the latest reset of the account's full status-line windows.
void noteStopLimit(const std::filesystem::path& home, Accounts& accounts, Agent agent, const std::string& chat,
                   const std::string& text, Date now) {
  const std::string name(agentName(agent));
  const std::set<std::string> family = MovedChats::copies(name, chat, home);
  bool live = false;
  for (const auto& record : LiveRecords::records(home))
    if (record.sessionID && family.contains(*record.sessionID)) live = true;
  if (!live) return;
  for (const auto& id : family)
    if (id != chat) accounts.resolve(name, id);
  const std::string account = accounts.runningOn(name, chat);
  auto reset = Accounts::resetTime(text, now, Accounts::currentTimeZone());
  if (!reset) reset = ClaudeStatusLine::fullUntil(home, account, now);
  accounts.noteLimit(name, chat, account, reset, now);
}

asio::awaitable<void> stopLimit(Executor blocking, std::filesystem::path home, std::shared_ptr<Accounts> accounts,
                                std::shared_ptr<Clock> clock, Agent agent, std::string chat, std::string text) {
  if (!accounts) co_return;
  auto note = [home, accounts, clock, agent, chat, text] {
    try {
      noteStopLimit(home, *accounts, agent, chat, text, clock->now());
    } catch (...) {
      logCaught("stop watcher limit");
    }
  };
  co_await offload(blocking, std::move(note));
}

}  // namespace

AccountsBuilt buildAccounts(const Ground& ground) {
  AccountsBuilt built;
  built.workspace = std::make_shared<platform::Workspace>(platform::Workspace::fromEnvironment(ground.executor));
  built.accounts = std::make_shared<Accounts>(ground.home, accountOptions(ground.home, ground.clock, built.workspace));
  built.accounts->removeLeftoverTemporaries(ground.started);
  built.module.install<AccountRoutes>(built.accounts, std::optional<Executor>(ground.blocking), ground.clock);
  // The usage meters and the provider readings they show: fetched on the blocking pool, and cancelled
  // with the other outbound exchanges.
  built.meters = std::make_shared<usageMeters::Meters>(providerUsage::Readings(ground.blocking, ground.outbound));
  built.module.install<UsageRoutes>(built.meters, ground.home, std::optional<Executor>(ground.blocking), ground.clock);
  return built;
}

AutoContinueBuilt buildAutoContinue(const Ground& ground, std::shared_ptr<Sessions> sessions,
                                    std::shared_ptr<Accounts> accounts, std::shared_ptr<Store> store,
                                    std::shared_ptr<PushService> push) {
  AutoContinue::Push toPhone;
  if (push) toPhone = [push](Item item) { return push->enqueue(std::move(item), false); };
  AutoContinueBuilt built;
  built.autoContinue = std::make_shared<AutoContinue>(
      ground.executor, std::make_shared<AutoContinueChats>(std::move(sessions), std::move(accounts)), std::move(store),
      std::move(toPhone), ground.home, AutoContinue::Options{ground.clock, ground.blocking});
  built.module.add(loops::pump, [autoContinue = built.autoContinue](Date now) { return autoContinue->tick(now); });
  return built;
}

StopWatchBuilt buildStopWatch(const Ground& ground, std::shared_ptr<Accounts> accounts, std::shared_ptr<Store> store,
                              std::shared_ptr<PushService> push, std::shared_ptr<platform::IdleSampler> idle,
                              double period) {
  StopWatcher::Options watch;
  watch.blocking = ground.blocking;
  watch.clock = ground.clock;
  watch.period = period;
  StopWatcher::OnLimit onLimit = [blocking = ground.blocking, home = ground.home, accounts, clock = ground.clock](
                                     Agent agent, std::string chat, std::string text) {
    return stopLimit(blocking, home, accounts, clock, agent, std::move(chat), std::move(text));
  };
  StopWatcher::Report report = [store, push, clock = ground.clock](CreateRequest request) {
    return notifyPhones(store, push, clock, std::move(request), "stop report");
  };
  StopWatchBuilt built;
  built.watcher = std::make_shared<StopWatcher>(
      ground.executor, ground.home, [idle] { return idle->last(); }, std::move(onLimit), std::move(report),
      std::make_shared<WatchedLogs>(ground.home), watch);
  // For the life of the service: its own loop, stopped with the others.
  constexpr std::string_view stopWatch = "stopWatch";
  built.module.loops.push_back(Module::Loop{std::string(stopWatch), 0, false});
  built.module.add(stopWatch, [watcher = built.watcher](Date) { return watcher->run(); });
  return built;
}

}  // namespace tarnwick::modules
