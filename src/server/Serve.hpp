#pragma once
// `tarnwick serve`: the composition root. Everything the service runs is built here, once, and
// handed to whoever uses it; nothing is reached through a process-wide registry, so two services
// composed in one process share no state.
//
// Construction, in this order (each step may use the ones before it):
//   1. the service pool (the io_context and its threads) and the blocking pool (offload());
//   2.-4. the subsystems, each through its one build (server/Modules.hpp): the store; the push
//      service, whose presence fallback starts at once; the accounts store; the owner's confirmation
//      with the idle-time sample and the delivery decision; the chat service over the accounts (its
//      list cache lives 2 seconds); the work queues over it (fan-outs, task lists); the team runs over it;
//      auto-continue; the phones' routes (items, pairing, devices, presence, health); the stop watcher; the executable
//      watch;
//   5. the request counts, the route table with every subsystem's families, and the router;
//   6. the HTTP server (not yet listening);
//   7. the standing loops (expiration, pump, executable watch, CI polling), then the subsystems' own
//      (the stop watcher's), with every subsystem's steps in the order above.
// start(): the loops, then the listener.
// Shutdown runs in reverse, each step awaited before the next: stop accepting and cancel every
// connection (stopping the upgraded ones' streams), then wait until the connections have ended
// (cancelled handlers resume through the service pool, which still runs) and the upgrade sink has
// stopped; stop the loops and wait for them; await the subsystems' stop steps, the last built
// first (the push fallback and pending sends); cancel what is left of the outbound exchanges; stop
// the blocking pool; stop the service pool.
#include <asio/awaitable.hpp>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "api/InboxRoutes.hpp"
#include "base/Actor.hpp"
#include "base/Date.hpp"
#include "client/CancelToken.hpp"
#include "core/Config.hpp"
#include "core/Presence.hpp"
#include "server/ExecutableWatch.hpp"

namespace tarnwick {

class Store;
class Accounts;
class Sessions;
class PushService;
class AutoContinue;
class Router;
class HTTPServer;
class UpgradeSink;
class IOPool;
class BackgroundLoops;
class CPUGuardCounts;
class WaitGroup;
class StopWatcher;
class Fanout;
class TaskList;
class Vesk;
class Actions;
namespace remote {
class Screen;
class MacLock;
class Terminals;
}  // namespace remote
namespace platform {
class IdleSampler;
}
namespace connect {
class DirectSlot;
class Rtc;
}  // namespace connect

// The running service without the process around it: what `serve` builds before its banner. Tests
// compose it in-process (with their own owner confirmation, which no file or setting can supply).
class Composition {
 public:
  struct Options {
    // Replaces the configured port (0 picks a free one); none: the configuration's port.
    std::optional<uint16_t> port;
    size_t threads = 16;
    // None: the system clock.
    std::shared_ptr<Clock> clock;
    // Build the push service; without it items are stored but nobody is notified.
    bool push = true;
    // None: the platform's owner authentication.
    Presence::Confirmer confirmer;
    // What the answer route hands on to terminals, command runs and the CI watcher.
    inbox::Handoffs handoffs;
    // The pause between two passes of the stop watcher.
    double stopWatchPeriod = 15;
    // Takes the accepted WebSocket upgrades. None: the live screen sockets.
    std::shared_ptr<UpgradeSink> upgrades;
    // What the executable watch calls once the service's own program is gone, before the process
    // ends: the sign-in service's removal, which belongs to the installer above this layer. None:
    // the process just ends.
    executable::RemoveService removeService;
    // The pause between two checks of the executable watch.
    double appWatchPeriod = executable::watchPeriod;
    // The words of a desktop prompt's windows, given its owner's process id (blocking). None: the
    // prompt notices carry no words of their own.
    std::function<std::string(int32_t pid)> promptWords;
    // The phone terminals' shell; none: the login shell.
    std::optional<std::string> terminalShell;
    // Whether the tunnel's own site watch discovers the user's listening servers (and asks each with
    // a HEAD every pass); off, it allows only the saved sites. Tests outside a network namespace of
    // their own turn it off, so no other test's server is asked.
    bool tunnelDiscovery = true;
  };

  // Steps 1 to 6 above. Throws what a step throws (the store cannot open, no socket can be had).
  Composition(std::filesystem::path home, Config config, Options options);
  Composition(std::filesystem::path home, Config config);
  // Shuts down (if not yet done) and waits for every thread.
  ~Composition();
  Composition(const Composition&) = delete;
  Composition& operator=(const Composition&) = delete;

  // Starts the loops and the listener; the bound port. Throws when the port cannot be bound.
  uint16_t start();
  // After start(): builds and starts the tunnel manager unless its settings turn it off; throws when
  // the device identity can be neither loaded nor made. `rtc` replaces the WebRTC back end.
  void startTunnel(std::function<std::unique_ptr<connect::Rtc>()> rtc = nullptr);
  // After start(): the key shield, when the desktop's lock is engaged.
  void resumeLock();
  const std::shared_ptr<connect::DirectSlot>& direct() const { return direct_; }
  // The shutdown above; returns when it is complete. Call from a thread outside the service's
  // pools. Idempotent.
  void stop();

  const std::filesystem::path& home() const { return home_; }
  const Config& config() const { return config_; }
  Executor executor() const;
  const std::shared_ptr<Store>& store() const { return store_; }
  // None when built without push.
  const std::shared_ptr<PushService>& push() const { return push_; }
  // The accounts store the chat service, auto-continue, the stop watcher and the routes share.
  const std::shared_ptr<Accounts>& accounts() const { return accounts_; }
  const std::shared_ptr<Sessions>& sessions() const { return sessions_; }
  const std::shared_ptr<AutoContinue>& autoContinue() const { return autoContinue_; }
  const std::shared_ptr<TaskList>& tasks() const { return tasks_; }
  const std::shared_ptr<Vesk>& vesk() const { return vesk_; }
  const std::shared_ptr<Actions>& actions() const { return actions_; }
  const std::shared_ptr<remote::Terminals>& terminals() const { return terminals_; }
  const std::shared_ptr<Router>& router() const { return router_; }
  const std::shared_ptr<CPUGuardCounts>& requestCounts() const { return counts_; }
  HTTPServer& server() { return *server_; }
  BackgroundLoops& loops() { return *loops_; }
  const std::shared_ptr<StopWatcher>& stopWatcher() const { return watcher_; }

 private:
  asio::awaitable<void> shutdown();

  std::filesystem::path home_;
  Config config_;
  std::unique_ptr<IOPool> pool_;
  std::unique_ptr<BlockingPool> blocking_;
  std::shared_ptr<connect::DirectSlot> direct_;
  std::shared_ptr<Store> store_;
  std::shared_ptr<PushService> push_;
  std::shared_ptr<Accounts> accounts_;
  std::shared_ptr<Sessions> sessions_;
  std::shared_ptr<AutoContinue> autoContinue_;
  std::shared_ptr<Fanout> fanout_;
  std::shared_ptr<TaskList> tasks_;
  std::shared_ptr<Actions> actions_;
  std::shared_ptr<Vesk> vesk_;
  std::shared_ptr<platform::IdleSampler> idle_;
  std::shared_ptr<remote::Screen> screen_;
  std::shared_ptr<remote::Terminals> terminals_;
  std::shared_ptr<CPUGuardCounts> counts_;
  std::shared_ptr<remote::MacLock> lock_;
  std::shared_ptr<Router> router_;
  std::unique_ptr<HTTPServer> server_;
  std::unique_ptr<BackgroundLoops> loops_;
  std::shared_ptr<StopWatcher> watcher_;
  // The subsystems' stop steps, in the order they were built.
  std::vector<std::function<asio::awaitable<void>()>> stops_;
  // Cancels the service's outbound exchanges at shutdown.
  CancelToken outbound_;
  bool stopped_ = false;
  uint16_t port_ = 0;  // the listener's, once started
  bool tunnelDiscovery_ = true;
};

// Runs the service for `home` (the user's home folder, not ~/.tarnwick) until SIGTERM, SIGINT or
// SIGHUP, then shuts it down in order and returns 0. Loads the configuration itself when none is
// given. On a start-up failure the report has been written to standard error and the result is 1.
// `options` as for Composition (the port and the confirmer aside, which serve leaves to the
// configuration and the platform).
int serve(const std::filesystem::path& home, std::optional<Config> config = std::nullopt,
          Composition::Options options = {});

}  // namespace tarnwick
