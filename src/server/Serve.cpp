#include "server/Serve.hpp"

#include <malloc.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/signal_set.hpp>
#include <asio/use_future.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <system_error>

#include "accounts/Accounts.hpp"
#include "accounts/AutoContinue.hpp"
#include "accounts/StopWatcher.hpp"
#include "agents/claude/ClaudeStatusLine.hpp"
#include "api/Api.hpp"
#include "api/Delivery.hpp"
#include "api/Router.hpp"
#include "base/Caught.hpp"
#include "base/Files.hpp"
#include "base/WaitGroup.hpp"
#include "chats/AccountChats.hpp"
#include "chats/AutoContinueChats.hpp"
#include "chats/MovedChats.hpp"
#include "chats/Sessions.hpp"
#include "chats/WatchedLogs.hpp"
#include "core/CPUGuardCounts.hpp"
#include "core/ProjectName.hpp"
#include "core/Store.hpp"
#include "platform/IdleTime.hpp"
#include "platform/Workspace.hpp"
#include "push/PushService.hpp"
#include "push/PushTransport.hpp"
#include "server/BackgroundLoops.hpp"
#include "server/ExecutableWatch.hpp"
#include "server/HTTPServer.hpp"
#include "server/IOPool.hpp"
#include "terminal/LiveRecords.hpp"
#include "tools/CustomAgents.hpp"
#include "tools/Fanout.hpp"
#include "tools/TaskList.hpp"
#include "usage/LiveAgents.hpp"

namespace tarnwick {

namespace {

constexpr const char* kGeneralFailure =
    "Tarnwick could not complete the command. Check your configuration and try again.";

// The launch agent's removal belongs to the installer, which this service does not carry yet; the
// watch still ends the process once the executable is gone.
asio::awaitable<void> noLaunchAgent(std::string, std::string) { co_return; }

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

// --- the stop watcher's handlers ---------------------------------------------------------------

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

// Stored as a notification and pushed at once, without the presence-based choice of inbox requests.
asio::awaitable<void> stopReport(std::shared_ptr<Store> store, std::shared_ptr<PushService> push,
                                 std::shared_ptr<Clock> clock, CreateRequest request) {
  std::optional<Item> item;
  try {
    auto created = co_await store->create(std::move(request), Item::Kind::notify, clock->now());
    item = std::move(created);
  } catch (...) {
    logCaught("stop report");
    co_return;  // the request is dropped
  }
  if (push) co_await push->enqueue(std::move(*item), false);
}

// A notice of the task list in the inbox, pushed to the phones; a failure to make it is dropped.
asio::awaitable<void> taskNotice(std::shared_ptr<Store> store, std::shared_ptr<PushService> push,
                                 std::shared_ptr<Clock> clock, std::filesystem::path home, TaskList::Notice notice) {
  try {
    std::string folder = files::expandTilde(notice.project, home);
    From from = From::make(notice.agent, "Task list", ProjectName::of(folder), notice.session);
    CreateRequest request = CreateRequest::make(notice.title, notice.detail, std::nullopt, std::move(from));
    Item item = co_await store->create(std::move(request), Item::Kind::notify, clock->now());
    if (push) co_await push->enqueue(std::move(item), false);
  } catch (...) {
    logCaught("task notice");
  }
}

}  // namespace

// The presence fallback runs for the life of the service; shutdown cancels it and waits for its end.
struct Composition::Fallback {
  explicit Fallback(Executor ex) : strand(asio::make_strand(ex)), running(WaitGroup::make(ex)) {}
  asio::strand<Executor> strand;
  asio::cancellation_signal signal;
  std::shared_ptr<WaitGroup> running;
};

Composition::Composition(std::filesystem::path home, Config config)
    : Composition(std::move(home), std::move(config), Options{}) {}

Composition::Composition(std::filesystem::path home, Config config, Options options)
    : home_(std::move(home)), config_(std::move(config)) {
  auto clock = options.clock ? options.clock : Clock::system();

  // 1. The pools.
  pool_ = std::make_unique<IOPool>(options.threads);
  blocking_ = std::make_unique<BlockingPool>();
  Executor ex = pool_->executor();
  PushSettings pushSettings = PushSettings::fromEnvironment();

  // 2. The store.
  StoreOptions storeOptions;
  storeOptions.clock = clock;
  storeOptions.relayOrigin = pushSettings.relayOrigin;
  storeOptions.writes = blocking_->executor();
  store_ = std::make_shared<Store>(ex, home_, storeOptions);

  // 3. The push service, and its presence fallback, which runs while the rest is still being built.
  if (options.push) {
    PushTransportSettings transport{pushSettings.caBundle, outbound_};
    push_ = std::make_shared<PushService>(ex, config_.apns, home_, store_,
                                          std::make_shared<ApplePushTransport>(blocking_->executor(), transport),
                                          std::make_shared<HTTPSRelayTransport>(blocking_->executor(), transport),
                                          PushService::standardLog, clock, pushSettings);
    fallback_ = std::make_shared<Fallback>(ex);
    fallback_->running->add();
    asio::co_spawn(
        fallback_->strand, push_->runPresenceFallback(),
        asio::bind_cancellation_slot(fallback_->signal.slot(),
                                     [running = fallback_->running](std::exception_ptr) { running->done(); }));
  }

  // The one chat service of the process, over the one accounts store (which reaches the live
  // terminals through the chat layer's AccountChats).
  auto workspace = std::make_shared<platform::Workspace>(platform::Workspace::fromEnvironment());
  accounts_ = std::make_shared<Accounts>(home_, accountOptions(home_, clock, workspace));
  Sessions::Options chats;
  chats.blocking = blocking_->executor();
  chats.workspace = workspace;
  // The developer's own command-line agents: the chat service's `script` chats.
  chats.custom = std::make_shared<tools::CustomAgents>(ex, home_, clock);
  sessions_ = std::make_shared<Sessions>(ex, home_, 2, clock, accounts_, std::move(chats));
  AutoContinue::Push toPhone;
  if (push_) toPhone = [push = push_](Item item) { return push->enqueue(std::move(item), false); };
  autoContinue_ =
      std::make_shared<AutoContinue>(ex, std::make_shared<AutoContinueChats>(sessions_, accounts_), store_,
                                     std::move(toPhone), home_, AutoContinue::Options{clock, blocking_->executor()});

  // The work queues over the chat service: fan-outs, and the task lists that the pump feeds.
  fanout_ = std::make_shared<Fanout>(ex, sessions_, sessions_, home_, clock);
  TaskList::Notifier notify = [store = store_, push = push_, clock, home = home_](TaskList::Notice notice) {
    return taskNotice(store, push, clock, home, std::move(notice));
  };
  tasks_ = std::make_shared<TaskList>(
      ex, home_, TaskList::over(sessions_, sessions_, home_, blocking_->executor(), clock, std::move(notify)), clock);

  // 4. What the routes use, the table and the router.
  auto confirmer =
      options.confirmer ? std::move(options.confirmer) : Presence::ownerAuthentication(blocking_->executor());
  auto presence = std::make_shared<const Presence>(std::move(confirmer));
  idle_ = std::make_shared<platform::IdleSampler>();
  idle_->sample();
  auto delivery = std::make_shared<const Delivery>(store_, [idle = idle_] { return idle->last(); });
  counts_ = std::make_shared<CPUGuardCounts>();
  ApiServices services{store_, push_, presence, delivery, std::move(options.handoffs), sessions_, clock, config_.name};
  services.chats = sessions_;
  services.accounts = accounts_;
  services.home = home_;
  services.blocking = blocking_->executor();
  services.agents = std::make_shared<LiveAgents>(ex, home_, blocking_->executor(), clock);
  services.tasks = tasks_;
  services.fanout = fanout_;
  RouterParts parts;
  parts.counts = counts_;
  parts.clock = clock;
  router_ = std::make_shared<Router>(store_, config_.token, buildRoutes(services), parts);

  // 5. The server. The screen and terminal streams join as its upgrade sink when they exist; until
  // then no terminal exists and, without a sink given, an accepted screen upgrade is closed after
  // its 101.
  server_ = std::make_unique<HTTPServer>(ex, router_, std::move(options.upgrades), options.port.value_or(config_.port));

  // 6. The standing loops and their steps. Later steps of the pump (team runs, schedules, task lists,
  // guards) and of CI polling are added here by their subsystems.
  loops_ = std::make_unique<BackgroundLoops>(ex, clock);
  loops_->declare(loops::expiration, 1);
  loops_->declare(loops::pump, 4);
  loops_->declare(loops::appWatch, executable::watchPeriod, true);
  loops_->declare(loops::ciPolling, 120);
  auto store = store_;
  loops_->add(loops::expiration, [store](Date now) { return store->expire(now); });
  loops_->add(loops::expiration, [idle = idle_, blocking = blocking_->executor()](Date) {
    auto sample = [idle] { idle->sample(); };
    return offload(blocking, std::move(sample));
  });
  // The pump, in its order: team runs, action schedules, then the task lists (up-next messages
  // first, then the projects in automatic mode), then auto-continue, Mac prompts and guards.
  loops_->add(loops::pump, [tasks = tasks_](Date now) { return tasks->step(now); });
  loops_->add(loops::pump, [autoContinue = autoContinue_](Date now) { return autoContinue->tick(now); });
  if (auto own = executable::own())
    loops_->add(loops::appWatch, executable::watchStep(*own, home_.string(), noLaunchAgent));

  // The stop watcher, for the life of the service: its own loop, stopped with the others.
  {
    StopWatcher::Options watch;
    watch.blocking = blocking_->executor();
    watch.clock = clock;
    watch.period = options.stopWatchPeriod;
    StopWatcher::OnLimit onLimit = [blocking = blocking_->executor(), home = home_, accounts = accounts_, clock](
                                       Agent agent, std::string chat, std::string text) {
      return stopLimit(blocking, home, accounts, clock, agent, std::move(chat), std::move(text));
    };
    StopWatcher::Report report = [store = store_, push = push_, clock](CreateRequest request) {
      return stopReport(store, push, clock, std::move(request));
    };
    watcher_ = std::make_shared<StopWatcher>(
        ex, home_, [idle = idle_] { return idle->last(); }, std::move(onLimit), std::move(report),
        std::make_shared<WatchedLogs>(home_), watch);
    constexpr std::string_view stopWatch = "stopWatch";
    loops_->declare(stopWatch, 0);
    loops_->add(stopWatch, [watcher = watcher_](Date) { return watcher->run(); });
  }
}

Composition::~Composition() {
  stop();
  // Our references go first, in reverse order of construction; what a handler still queued on the
  // stopped pool holds goes when the pool's context is destroyed, which is last, since every timer,
  // socket and strand of the services belongs to it.
  loops_.reset();
  watcher_.reset();
  server_.reset();
  router_.reset();
  counts_.reset();
  idle_.reset();
  fallback_.reset();
  tasks_.reset();
  fanout_.reset();
  autoContinue_.reset();
  sessions_.reset();
  accounts_.reset();
  push_.reset();
  store_.reset();
  blocking_.reset();
  pool_.reset();
}

Executor Composition::executor() const { return pool_->executor(); }

uint16_t Composition::start() {
  loops_->start();
  return server_->start();
}

asio::awaitable<void> Composition::shutdown() {
  // Connections first: nothing new arrives, and what is running is cancelled and allowed to end.
  server_->stop();
  co_await server_->drained();
  loops_->stop();
  co_await loops_->finished();
  if (fallback_) {
    auto fallback = fallback_;
    asio::post(fallback->strand, [fallback] { fallback->signal.emit(asio::cancellation_type::terminal); });
    co_await fallback->running->wait();
  }
  // Exchanges still under way with Apple or the relay end now; the sends they belong to then finish.
  outbound_.cancel();
  if (push_) co_await push_->stop();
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

int serve(const std::filesystem::path& home, std::optional<Config> config) {
  // A daemon log or a client that went away must not end the service with SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  // Large answers (a listing of big items) are built and freed whole. A fixed threshold keeps each
  // such block in a mapping of its own that goes back to the system when freed; the adaptive one
  // would move them into the heap after the first, where a burst of slow readers leaves them.
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  std::unique_ptr<Composition> service;
  std::unique_ptr<asio::signal_set> signals;
  try {
    Config loaded = config ? std::move(*config) : Config::load(home);
    service = std::make_unique<Composition>(home, std::move(loaded));
    // Caught from here on: the end of the service is an orderly shutdown, not a kill.
    signals = std::make_unique<asio::signal_set>(service->executor(), SIGTERM, SIGINT, SIGHUP);
    uint16_t port = service->start();

    // The tunnel manager (with its site watch), the key shield and the lid watcher are started here
    // once their subsystems exist.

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
