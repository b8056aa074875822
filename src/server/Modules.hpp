#pragma once
// One build(...) per subsystem: its services, and the Module with its routes, loop steps and stop
// step. The composition (server/Serve.cpp) calls them in its written order; each takes only what
// the ones before it returned.
#include <asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>

#include "api/InboxRoutes.hpp"
#include "core/Models.hpp"
#include "core/Presence.hpp"
#include "push/PushService.hpp"
#include "server/ExecutableWatch.hpp"
#include "server/Module.hpp"

namespace tarnwick {

class Store;
class CPUGuardCounts;
class Accounts;
class Sessions;
class AutoContinue;
class Delivery;
class StopWatcher;
class Fanout;
class TaskList;
class Vesk;
class Actions;
class Sites;
class CIWatch;
class StoreBuilds;
namespace usageMeters {
class Meters;
}
namespace platform {
class IdleSampler;
class Workspace;
class CaptureSource;
}  // namespace platform
namespace remote {
class Screen;
class ScreenControl;
class OwnInput;
class LiveSockets;
class Preferences;
class CPUGuard;
class MacAccess;
class MacLock;
class Terminals;
}  // namespace remote

namespace modules {

// The screen over the capture source (none: the X11 display in DISPLAY), with the input stamp it
// shares with the away guard, the phone's input, the Mac's permissions; the screen routes. Stopped
// after the server drained.
struct ScreenBuilt {
  std::shared_ptr<remote::Screen> screen;
  std::shared_ptr<remote::OwnInput> own;
  std::shared_ptr<remote::ScreenControl> control;
  // The live screen sockets, the HTTP server's upgrade sink.
  std::shared_ptr<remote::LiveSockets> live;
  std::shared_ptr<const remote::MacAccess> access;
  Module module;
};
ScreenBuilt buildScreen(const Ground& ground, std::shared_ptr<const platform::Workspace> workspace,
                        std::shared_ptr<platform::CaptureSource> source = nullptr,
                        std::shared_ptr<remote::Terminals> terminals = nullptr);

// The phone terminals (`shell` replaces the login shell), with the inbox items their runs' prompts
// raise; the inbox's hand-offs into them, the router's check of a terminal stream's id, and the
// terminal routes. Every terminal is hung up after the server drained.
struct TerminalsBuilt {
  std::shared_ptr<remote::Terminals> terminals;
  inbox::Handoffs handoffs;
  std::function<asio::awaitable<bool>(std::string)> exists;
  Module module;
};
TerminalsBuilt buildTerminals(const Ground& ground, std::shared_ptr<Store> store, std::shared_ptr<PushService> push,
                              std::shared_ptr<const Delivery> delivery,
                              std::optional<std::string> shell = std::nullopt);
// The run routes over the terminals and the preferences.
Module buildRuns(const Ground& ground, std::shared_ptr<remote::Terminals> terminals,
                 std::shared_ptr<remote::Preferences> preferences, std::shared_ptr<Store> store,
                 std::shared_ptr<PushService> push, std::shared_ptr<const Delivery> delivery);

// The developer's preferences and their routes (a start that finds Ultra permission on tells the
// phone once), the lock of the desktop with its key shield and the Mac routes, the away guard over
// the sampled idle time and the screen's own input, and the processor guard over the router's
// request counts, the last step of the pump.
struct GuardsBuilt {
  std::shared_ptr<remote::Preferences> preferences;
  std::shared_ptr<remote::MacLock> lock;
  std::shared_ptr<remote::CPUGuard> cpu;
  Module module;
};
GuardsBuilt buildGuards(const Ground& ground, std::shared_ptr<Store> store, std::shared_ptr<PushService> push,
                        std::shared_ptr<const Presence> presence, std::shared_ptr<CPUGuardCounts> counts,
                        const ScreenBuilt& screen, std::shared_ptr<const platform::IdleSampler> idle,
                        std::function<std::string(int32_t pid)> promptWords = {});

// Stores a notification and pushes it at once, without the presence-based choice of inbox requests;
// a failure to store it is logged under `what` and the notification dropped.
asio::awaitable<void> notifyPhones(std::shared_ptr<Store> store, std::shared_ptr<PushService> push,
                                   std::shared_ptr<Clock> clock, CreateRequest request, std::string what);

// The item store, and its expiry on the expiration loop.
struct StoreBuilt {
  std::shared_ptr<Store> store;
  Module module;
};
StoreBuilt buildStore(const Ground& ground, const PushSettings& push);

// The push service with its presence fallback, which starts at once; stopped by cancelling the
// fallback and its outbound exchanges and awaiting the sends under way. `push` is absent when the
// service is built without it (items are stored, nobody is notified).
struct PushBuilt {
  std::shared_ptr<PushService> push;
  Module module;
};
PushBuilt buildPush(const Ground& ground, std::shared_ptr<Store> store, const PushSettings& settings, bool enabled);

// The owner's confirmation, the idle-time sample (taken on the expiration loop) and the delivery
// decision over it.
struct PresenceBuilt {
  std::shared_ptr<const Presence> presence;
  std::shared_ptr<platform::IdleSampler> idle;
  std::shared_ptr<const Delivery> delivery;
  Module module;
};
PresenceBuilt buildPresence(const Ground& ground, std::shared_ptr<Store> store, Presence::Confirmer confirmer);

// The routes the phones use for items, pairing, devices and presence, and the health route.
Module buildInbox(const Ground& ground, std::shared_ptr<Store> store, std::shared_ptr<PushService> push,
                  std::shared_ptr<const Presence> presence, std::shared_ptr<const Delivery> delivery,
                  inbox::Handoffs handoffs);

// The accounts store over the live terminals, with the terminal window that sign-ins open in; the
// account and usage routes, with the usage meters they and the chat routes share.
struct AccountsBuilt {
  std::shared_ptr<platform::Workspace> workspace;
  std::shared_ptr<Accounts> accounts;
  std::shared_ptr<usageMeters::Meters> meters;
  Module module;
};
AccountsBuilt buildAccounts(const Ground& ground);

// The chat service over the accounts store, with the developer's own command-line agents; the chat
// routes and the running agents' route.
struct ChatsBuilt {
  std::shared_ptr<Sessions> sessions;
  Module module;
};
ChatsBuilt buildChats(const Ground& ground, std::shared_ptr<Store> store, std::shared_ptr<Accounts> accounts,
                      std::shared_ptr<platform::Workspace> workspace, std::shared_ptr<const Presence> presence,
                      std::shared_ptr<usageMeters::Meters> meters);

// The saved actions with their runs and schedules: a finished run becomes a notification pushed to
// the phones; the pump starts due actions. The router's development sites, and the preview tools of
// the folders the chat service offers.
struct ProjectsBuilt {
  std::shared_ptr<Actions> actions;
  std::shared_ptr<Sites> sites;
  // The CI watcher, on the CI loop (its first pass at once); the inbox hands it answers to its offers.
  std::shared_ptr<CIWatch> ci;
  std::shared_ptr<StoreBuilds> builds;
  Module module;
};
ProjectsBuilt buildProjects(const Ground& ground, std::shared_ptr<Store> store, std::shared_ptr<PushService> push,
                            std::shared_ptr<Sessions> sessions);

// The work queues over the chat service: fan-outs, and the task lists the pump feeds, whose notices
// go to the inbox and the phones.
struct WorkQueuesBuilt {
  std::shared_ptr<Fanout> fanout;
  std::shared_ptr<TaskList> tasks;
  Module module;
};
WorkQueuesBuilt buildWorkQueues(const Ground& ground, std::shared_ptr<Sessions> sessions, std::shared_ptr<Store> store,
                                std::shared_ptr<PushService> push);

// The team runs over the chat service, the store, the push service and the usage meters.
struct TeamsBuilt {
  std::shared_ptr<Vesk> vesk;
  Module module;
};
TeamsBuilt buildTeams(const Ground& ground, std::shared_ptr<Sessions> sessions, std::shared_ptr<Store> store,
                      std::shared_ptr<PushService> push, std::shared_ptr<usageMeters::Meters> meters,
                      std::shared_ptr<Accounts> accounts);

// Auto-continue over the chat service and the accounts, on the pump after the task lists.
struct AutoContinueBuilt {
  std::shared_ptr<AutoContinue> autoContinue;
  Module module;
};
AutoContinueBuilt buildAutoContinue(const Ground& ground, std::shared_ptr<Sessions> sessions,
                                    std::shared_ptr<Accounts> accounts, std::shared_ptr<Store> store,
                                    std::shared_ptr<PushService> push);

// The stop watcher, on a loop of its own with `period` seconds between passes: usage limits go to
// the accounts, reports to the inbox and the phones.
struct StopWatchBuilt {
  std::shared_ptr<StopWatcher> watcher;
  Module module;
};
StopWatchBuilt buildStopWatch(const Ground& ground, std::shared_ptr<Accounts> accounts, std::shared_ptr<Store> store,
                              std::shared_ptr<PushService> push, std::shared_ptr<platform::IdleSampler> idle,
                              double period);

// The watch that ends the service once its executable is gone (nothing when it cannot be found),
// removing the sign-in service first through `removeService` when given.
Module buildExecutableWatch(const Ground& ground, executable::RemoveService removeService);

}  // namespace modules
}  // namespace tarnwick
