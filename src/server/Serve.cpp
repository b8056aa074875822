#include "server/Serve.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <system_error>
#include <thread>

#include "api/Router.hpp"
#include "core/Store.hpp"
#include "push/PushService.hpp"
#include "push/PushTransport.hpp"
#include "server/ExecutableWatch.hpp"
#include "server/HTTPServer.hpp"
#include "server/IOPool.hpp"

namespace tarnwick {

namespace {

constexpr const char* kGeneralFailure = "Tarnwick could not complete the command. Check your configuration and try again.";

asio::awaitable<std::optional<Identity>> authenticateUpgrade(std::shared_ptr<Store> store, std::string master,
                                                             std::shared_ptr<Clock> clock,
                                                             std::optional<std::string> header) {
  try {
    Date now = clock->now();
    Identity who = co_await store->authenticate(std::move(header), std::move(master), now);
    co_return who;
  } catch (const Cancelled&) {
    throw;
  } catch (...) {
    co_return std::nullopt;
  }
}

// No phone terminals exist until the remote-Mac subsystem provides them, so every terminal stream
// asks for one that is not there.
asio::awaitable<bool> noTerminal(std::string) { co_return false; }

// The launch agent's removal belongs to the installer, which this service does not carry yet; the
// watch still ends the process once the executable is gone.
asio::awaitable<void> noLaunchAgent(std::string, std::string) { co_return; }

}  // namespace

// The presence fallback runs for the life of the service; stop() cancels it.
struct Composition::Fallback {
  explicit Fallback(Executor ex) : strand(asio::make_strand(ex)) {}
  asio::strand<Executor> strand;
  asio::cancellation_signal signal;
};

Composition::Composition(std::filesystem::path home, Config config)
    : Composition(std::move(home), std::move(config), Options{}) {}

Composition::Composition(std::filesystem::path home, Config config, Options options)
    : home_(std::move(home)), config_(std::move(config)) {
  auto clock = options.clock ? options.clock : Clock::system();
  pool_ = std::make_unique<IOPool>(options.threads);
  Executor ex = pool_->executor();
  PushSettings pushSettings = PushSettings::fromEnvironment();

  // 1. The store.
  StoreOptions storeOptions;
  storeOptions.clock = clock;
  storeOptions.relayOrigin = pushSettings.relayOrigin;
  store_ = std::make_shared<Store>(ex, home_, storeOptions);

  // 2, 3. The push service, and its presence fallback, which runs while the rest is still being built.
  if (options.push) {
    PushTransportSettings transport{pushSettings.caBundle};
    push_ = std::make_shared<PushService>(ex, config_.apns, home_, store_, std::make_shared<ApplePushTransport>(transport),
                                          std::make_shared<HTTPSRelayTransport>(transport), PushService::standardLog,
                                          clock, pushSettings);
    fallback_ = std::make_shared<Fallback>(ex);
    asio::co_spawn(fallback_->strand, push_->runPresenceFallback(),
                   asio::bind_cancellation_slot(fallback_->signal.slot(), asio::detached));
  }

  // 4. The router, which builds the services the routes need, and the server with its loops.
  RouterParts parts;
  parts.push = push_;
  parts.clock = clock;
  router_ = std::make_shared<Router>(store_, config_, parts);

  HTTPServer::Options serverOptions;
  serverOptions.clock = clock;
  serverOptions.terminalExists = noTerminal;
  auto store = store_;
  std::string master = config_.token;
  Authenticate authenticate = [store, master, clock](std::optional<std::string> header) {
    return authenticateUpgrade(store, master, clock, std::move(header));
  };
  server_ = std::make_unique<HTTPServer>(ex, router_, nullptr, std::move(authenticate),
                                         options.port.value_or(config_.port), serverOptions);

  server_->loops().add(loops::expiration, [store](Date now) { return store->expire(now); });
  // Later steps of the pump (team runs, schedules, task lists, guards) and of CI polling are added here
  // by their subsystems.
  if (auto own = executable::own())
    server_->loops().add(loops::appWatch, executable::watchStep(*own, home_.string(), noLaunchAgent));
}

Composition::~Composition() {
  stop();
  pool_->stop();
  pool_->join();
  server_.reset();
  router_.reset();
  fallback_.reset();
  push_.reset();
  store_.reset();
  pool_.reset();
}

Executor Composition::executor() const { return pool_->executor(); }

uint16_t Composition::start() { return server_->start(); }

void Composition::stop() {
  if (stopped_) return;
  stopped_ = true;
  server_->stop();
  if (fallback_) {
    auto fallback = fallback_;
    asio::post(fallback->strand, [fallback] { fallback->signal.emit(asio::cancellation_type::all); });
  }
}

int serve(const std::filesystem::path& home, std::optional<Config> config) {
  // A daemon log or a client that went away must not end the service with SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  std::unique_ptr<Composition> service;
  try {
    Config loaded = config ? std::move(*config) : Config::load(home);
    service = std::make_unique<Composition>(home, std::move(loaded));
    uint16_t port = service->start();

    // The tunnel manager (with its site watch), the stop watcher with its limit and report handlers,
    // the key shield and the lid watcher are started here once their subsystems exist.

    std::string banner = "Tarnwick is running on http://127.0.0.1:" + std::to_string(port) + ".\n";
    std::fputs(banner.c_str(), stdout);
    std::fflush(stdout);
  } catch (const std::exception& e) {
    std::string text = e.what();
    if (text.empty()) text = kGeneralFailure;
    std::fputs((text + "\n").c_str(), stderr);
    std::fflush(stderr);
    service.reset();
    return 1;
  } catch (...) {
    std::fputs((std::string(kGeneralFailure) + "\n").c_str(), stderr);
    service.reset();
    return 1;
  }
  // Nothing cancels the service from inside: it runs until a signal ends the process.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace tarnwick
