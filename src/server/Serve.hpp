#pragma once
// `tarnwick serve`: the composition root above the HTTP server. It builds the store, the push
// service, the router and the server in their fixed order, starts the standing loops, prints the
// banner and keeps the process alive until a signal ends it.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>

#include "base/Actor.hpp"
#include "base/Date.hpp"
#include "core/Config.hpp"

namespace tarnwick {

class Store;
class PushService;
class Router;
class HTTPServer;
class IOPool;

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
  };

  // In this order: the store, the push service with its presence fallback, the router and the HTTP
  // server with the expiration and executable-watch steps of its loops. Throws what a step throws
  // (the store cannot open, no socket can be had).
  Composition(std::filesystem::path home, Config config, Options options);
  Composition(std::filesystem::path home, Config config);
  // Stops everything and waits for the threads.
  ~Composition();
  Composition(const Composition&) = delete;
  Composition& operator=(const Composition&) = delete;

  // Starts the loops and the listener; the bound port. Throws when the port cannot be bound.
  uint16_t start();
  // Stops the server, its loops and the presence fallback. Idempotent.
  void stop();

  const std::filesystem::path& home() const { return home_; }
  const Config& config() const { return config_; }
  Executor executor() const;
  const std::shared_ptr<Store>& store() const { return store_; }
  // None when built without push.
  const std::shared_ptr<PushService>& push() const { return push_; }
  const std::shared_ptr<Router>& router() const { return router_; }
  HTTPServer& server() { return *server_; }

 private:
  struct Fallback;
  std::filesystem::path home_;
  Config config_;
  std::unique_ptr<IOPool> pool_;
  std::shared_ptr<Store> store_;
  std::shared_ptr<PushService> push_;
  std::shared_ptr<Fallback> fallback_;
  std::shared_ptr<Router> router_;
  std::unique_ptr<HTTPServer> server_;
  bool stopped_ = false;
};

// Runs the service for `home` (the user's home folder, not ~/.tarnwick). Loads the configuration
// itself when none is given. Returns only on a failure: the failure report has then been written to
// standard error and the result is the exit status (1).
int serve(const std::filesystem::path& home, std::optional<Config> config = std::nullopt);

}  // namespace tarnwick
