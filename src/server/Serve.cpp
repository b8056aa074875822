#include "server/Serve.hpp"

#include <malloc.h>

#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
#include <asio/signal_set.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <system_error>
#include <vector>

#include "api/Router.hpp"
#include "base/Files.hpp"
#include "connect/Direct.hpp"
#include "connect/Rtc.hpp"
#include "core/CPUGuardCounts.hpp"
#include "projects/CIWatch.hpp"
#include "projects/Sites.hpp"
#include "projects/StoreBuilds.hpp"
#include "push/PushService.hpp"
#include "remote/LiveSockets.hpp"
#include "remote/MacLock.hpp"
#include "server/BackgroundLoops.hpp"
#include "server/ExecutableWatch.hpp"
#include "server/HTTPServer.hpp"
#include "server/IOPool.hpp"
#include "server/Modules.hpp"

namespace tarnwick {

namespace {

// The tunnel's view of the site listing: whether a row is saved, its state and its port.
asio::awaitable<std::vector<connect::SiteRow>> tunnelSiteRows(std::shared_ptr<Sites> sites, Config config) {
  auto pending = sites->listing(std::move(config));
  auto listing = co_await std::move(pending);
  std::vector<connect::SiteRow> rows;
  rows.reserve(listing.sites.size());
  for (auto& site : listing.sites) rows.push_back(connect::SiteRow{site.saved, std::move(site.state), site.port});
  co_return rows;
}

constexpr const char* kGeneralFailure =
    "Tarnwick could not complete the command. Check your configuration and try again.";

}  // namespace

Composition::Composition(std::filesystem::path home, Config config)
    : Composition(std::move(home), std::move(config), Options{}) {}

Composition::Composition(std::filesystem::path home, Config config, Options options)
    : home_(std::move(home)), config_(std::move(config)) {
  auto clock = options.clock ? options.clock : Clock::system();
  tunnelDiscovery_ = options.tunnelDiscovery;
  // Taken before anything is built: what this service writes from here on is never a leftover.
  const auto started = files::modificationClock();

  // 1. The pools.
  pool_ = std::make_unique<IOPool>(options.threads);
  blocking_ = std::make_unique<BlockingPool>();
  direct_ = std::make_shared<connect::DirectSlot>();
  const Ground ground{pool_->executor(), blocking_->executor(), home_, config_, clock, outbound_, started, direct_};
  PushSettings pushSettings = PushSettings::fromEnvironment();
  // The command line rewrites the configuration too, without a lock: a minute's margin spares a
  // write of its still under way.
  Config::removeLeftoverTemporaries(home_, started - std::chrono::minutes(1));

  // 2.-4. The subsystems, in this order; each is built over the ones before it.
  std::vector<Module> list;
  auto keep = [&list](auto built) {
    list.push_back(std::move(built.module));
    return built;
  };
  store_ = keep(modules::buildStore(ground, pushSettings)).store;
  push_ = keep(modules::buildPush(ground, store_, pushSettings, options.push)).push;
  auto accounts = keep(modules::buildAccounts(ground));
  accounts_ = accounts.accounts;
  auto presence = keep(modules::buildPresence(ground, store_, std::move(options.confirmer)));
  idle_ = presence.idle;
  sessions_ =
      keep(modules::buildChats(ground, store_, accounts_, accounts.workspace, presence.presence, accounts.meters))
          .sessions;
  // Before the work queues: the pump starts due actions before it steps the task lists.
  auto projects = keep(modules::buildProjects(ground, store_, push_, sessions_));
  actions_ = projects.actions;
  if (!options.handoffs.ciAnswer) {
    options.handoffs.ciAnswer = [ci = projects.ci](std::string itemID, std::string answer) {
      return ci->handleAnswer(std::move(itemID), std::move(answer));
    };
  }
  auto queues = keep(modules::buildWorkQueues(ground, sessions_, store_, push_));
  fanout_ = queues.fanout;
  tasks_ = queues.tasks;
  vesk_ = keep(modules::buildTeams(ground, sessions_, store_, push_, accounts.meters, accounts_)).vesk;
  autoContinue_ = keep(modules::buildAutoContinue(ground, sessions_, accounts_, store_, push_)).autoContinue;
  auto terminals =
      keep(modules::buildTerminals(ground, store_, push_, presence.delivery, std::move(options.terminalShell)));
  terminals_ = terminals.terminals;
  if (!options.handoffs.typeInto) options.handoffs.typeInto = terminals.handoffs.typeInto;
  if (!options.handoffs.decide) options.handoffs.decide = terminals.handoffs.decide;
  list.push_back(
      modules::buildInbox(ground, store_, push_, presence.presence, presence.delivery, std::move(options.handoffs)));
  watcher_ = keep(modules::buildStopWatch(ground, accounts_, store_, push_, idle_, options.stopWatchPeriod)).watcher;
  list.push_back(modules::buildExecutableWatch(ground, std::move(options.removeService)));
  auto screen = keep(modules::buildScreen(ground, accounts.workspace, nullptr, terminals_));
  screen_ = screen.screen;
  // The live screen sockets take the upgrades unless the caller brings its own sink.
  if (!options.upgrades) options.upgrades = screen.live;
  // After auto-continue: the processor guard is the pump's last step. The router counts requests
  // into what it reads.
  counts_ = std::make_shared<CPUGuardCounts>();
  auto guards = keep(modules::buildGuards(ground, store_, push_, presence.presence, counts_, screen, idle_,
                                          std::move(options.promptWords)));
  lock_ = guards.lock;
  list.push_back(modules::buildRuns(ground, terminals_, guards.preferences, store_, push_, presence.delivery));

  // 5. The route table with every module's families, and the router.
  auto table = std::make_shared<RouteTable>();
  for (auto& module : list)
    for (auto& install : module.routes) install(*table);
  RouterParts parts;
  parts.counts = counts_;
  parts.clock = clock;
  parts.terminalExists = terminals.exists;
  parts.downloads = [builds = projects.builds, config = config_](std::string path) {
    return builds->buildResponse(std::move(path), config);
  };
  router_ = std::make_shared<Router>(store_, config_.token, std::move(table), parts);

  // 6. The server, with the live sockets as its upgrade sink.
  HTTPServer::Options serverOptions;
  serverOptions.trimmer = ground.blocking;
  server_ = std::make_unique<HTTPServer>(ground.executor, router_, std::move(options.upgrades),
                                         options.port.value_or(config_.port), serverOptions);

  // 7. The standing loops, then the modules' own, with the modules' steps in their order.
  loops_ = std::make_unique<BackgroundLoops>(ground.executor, clock);
  loops_->declare(loops::expiration, 1);
  loops_->declare(loops::pump, 4);
  loops_->declare(loops::appWatch, options.appWatchPeriod, true);
  loops_->declare(loops::ciPolling, 120);
  for (auto& module : list) {
    for (auto& loop : module.loops) loops_->declare(loop.name, loop.pauseSeconds, loop.pauseFirst);
    for (auto& step : module.steps) loops_->add(step.loop, std::move(step.step), step.first);
    if (module.stop) stops_.push_back(std::move(module.stop));
  }
}

Composition::~Composition() {
  stop();
  // Our references go first, in reverse order of construction; what a handler still queued on the
  // stopped pool holds goes when the pool's context is destroyed, which is last, since every timer,
  // socket and strand of the services belongs to it.
  direct_.reset();
  loops_.reset();
  server_.reset();
  router_.reset();
  counts_.reset();
  lock_.reset();
  stops_.clear();
  watcher_.reset();
  autoContinue_.reset();
  vesk_.reset();
  tasks_.reset();
  actions_.reset();
  terminals_.reset();
  fanout_.reset();
  sessions_.reset();
  idle_.reset();
  accounts_.reset();
  push_.reset();
  store_.reset();
  blocking_.reset();
  pool_.reset();
}

Executor Composition::executor() const { return pool_->executor(); }

uint16_t Composition::start() {
  loops_->start();
  port_ = server_->start();
  return port_;
}

void Composition::resumeLock() { lock_->resume(); }

void Composition::startTunnel(std::function<std::unique_ptr<connect::Rtc>()> rtc) {
  connect::Direct::Runtime runtime;
  runtime.io = pool_->executor();
  runtime.blocking = blocking_->executor();
  runtime.forwardPort = port_;
  runtime.store = store_;
  runtime.stop = outbound_;
  runtime.rtc = std::move(rtc);
  auto direct = connect::Direct::make(home_, std::move(runtime));
  if (!direct) return;
  direct_->set(direct);
  direct->start();
  // A sites object of the tunnel's own: its discovery cache and scan are not the router's. Its
  // listing leaves out the port the service really listens on, which may not be the configured one.
  Sites::Source listeners;
  if (!tunnelDiscovery_) listeners = [] { return std::vector<LocalListener>{}; };
  auto sites = std::make_shared<Sites>(pool_->executor(), blocking_->executor(), home_, Clock::system(),
                                       std::move(listeners), Sites::Probe{}, outbound_);
  Config config = config_;
  config.port = port_;
  direct->watchSites([sites, config] { return tunnelSiteRows(sites, config); }, port_);
}

asio::awaitable<void> Composition::shutdown() {
  // The tunnel first: its loop, peers and pipes end, and its WebRTC thread is joined, so no phone
  // brings new requests while the server drains.
  if (auto direct = direct_->get()) {
    auto stopping = direct->stop();
    co_await std::move(stopping);
  }
  // Connections next: nothing new arrives, and what is running is cancelled and allowed to end.
  server_->stop();
  co_await server_->drained();
  loops_->stop();
  co_await loops_->finished();
  // Then what each module still runs of its own, the last built first.
  for (auto it = stops_.rbegin(); it != stops_.rend(); ++it) {
    auto step = (*it)();
    co_await std::move(step);
  }
  // Whatever outbound exchange is still under way ends now.
  outbound_.cancel();
}

void Composition::stop() {
  if (stopped_) return;
  stopped_ = true;
  auto done = asio::co_spawn(pool_->executor(), shutdown(), asio::use_future);
  done.get();
  // Work still on the blocking pool finishes (outbound exchanges were cancelled above) and its
  // completions run on the service pool, which stops last.
  blocking_->stop();
  pool_->stop();
  pool_->join();
}

namespace {

asio::awaitable<int> firstSignal(asio::signal_set& signals) {
  std::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  int number = co_await signals.async_wait(token);
  co_return number;
}

}  // namespace

int serve(const std::filesystem::path& home, std::optional<Config> config, Composition::Options options) {
  // A daemon log or a client that went away must not end the service with SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  // Large answers (a listing of big items) are built and freed whole. A fixed threshold keeps each
  // such block in a mapping of its own that goes back to the system when freed; the adaptive one
  // would move them into the heap after the first, where a burst of slow readers leaves them.
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  // Encoders start threads by the dozen (x265 a pool per still, x264 two per viewer); with an arena
  // for each, every arena keeps its own leftovers once they end. A few shared ones keep the service
  // near its starting size after the live screen closes.
  ::mallopt(M_ARENA_MAX, 4);
  std::unique_ptr<Composition> service;
  std::unique_ptr<asio::signal_set> signals;
  try {
    Config loaded = config ? std::move(*config) : Config::load(home);
    service = std::make_unique<Composition>(home, std::move(loaded), std::move(options));
    // Caught from here on: the end of the service is an orderly shutdown, not a kill.
    signals = std::make_unique<asio::signal_set>(service->executor(), SIGTERM, SIGINT, SIGHUP);
    uint16_t port = service->start();
    // After the listener: a device identity that can be neither loaded nor made ends the start.
    service->startTunnel();

    // The key shield again when the desktop was left locked (keep-awake and the re-lock guard wait
    // for the next lock). The tunnel's site watch is started here once it exists.
    service->resumeLock();

    std::string banner = "Tarnwick is running on http://127.0.0.1:" + std::to_string(port) + ".\n";
    std::fputs(banner.c_str(), stdout);
    std::fflush(stdout);
  } catch (const std::exception& e) {
    std::string text = e.what();
    if (text.empty()) text = kGeneralFailure;
    std::fputs((text + "\n").c_str(), stderr);
    std::fflush(stderr);
    signals.reset();
    service.reset();
    return 1;
  } catch (...) {  // expected: reported as the general failure
    std::fputs((std::string(kGeneralFailure) + "\n").c_str(), stderr);
    signals.reset();
    service.reset();
    return 1;
  }
  auto signalled = asio::co_spawn(service->executor(), firstSignal(*signals), asio::use_future);
  signalled.get();
  // The signal set stays until the pools have stopped, so a second signal during shutdown is caught.
  service->stop();
  signals.reset();
  service.reset();
  return 0;
}

}  // namespace tarnwick
