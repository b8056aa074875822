#pragma once
// What one subsystem adds to the running service, and what every subsystem is built on.
//
// Each subsystem has one build(...) (server/Modules.hpp) returning its services and a Module: the
// route families it installs, its steps in the standing loops and its stop step. The composition
// calls them in its written order, gathers the routes into one table and the steps into the loops,
// and at shutdown awaits the stop steps in reverse order, after the server has drained and the
// loops have ended.
#include <asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/RouteTable.hpp"
#include "base/Actor.hpp"
#include "base/Date.hpp"
#include "client/CancelToken.hpp"
#include "connect/DirectSlot.hpp"
#include "core/Config.hpp"
#include "server/BackgroundLoops.hpp"

namespace tarnwick {

// What every subsystem is built on: the pools, the home folder, the configuration, the clock, and
// the token that cancels the service's outbound exchanges at shutdown.
struct Ground {
  Executor executor;
  // Where work that blocks runs (files, processes, the network).
  Executor blocking;
  std::filesystem::path home;
  const Config& config;
  std::shared_ptr<Clock> clock;
  CancelToken outbound;
  // When the service started, by the file system's clock: the temporary file of a state file last
  // written before it was left by a write that a killed process never finished. Each owner removes
  // its own when it is built; a younger one may be a write of another process under way.
  std::chrono::system_clock::time_point started;
  // The tunnel manager, once the listener runs (empty without a tunnel).
  std::shared_ptr<connect::DirectSlot> direct;
};

struct Module {
  // A loop of the module's own, declared after the standing ones.
  struct Loop {
    std::string name;
    double pauseSeconds = 0;
    bool pauseFirst = false;
  };
  struct Step {
    std::string loop;
    BackgroundLoops::Step step;
    bool first = false;  // before every step already in the loop
  };

  std::vector<std::function<void(RouteTable&)>> routes;
  std::vector<Loop> loops;
  // Appended to their loops in this order, after the steps of the modules built before.
  std::vector<Step> steps;
  // Awaited once at shutdown; none: nothing of the module's own runs after the loops have ended.
  std::function<asio::awaitable<void>()> stop;

  // Installs a route family built with `args` (see RouteTable::install).
  template <class Family, class... Args>
  void install(Args... args) {
    routes.push_back([... args = std::move(args)](RouteTable& table) mutable {
      table.template install<Family>(std::move(args)...);
    });
  }
  void add(std::string_view loop, BackgroundLoops::Step step) {
    steps.push_back(Step{std::string(loop), std::move(step)});
  }
  // A step that must run before the steps of the modules built earlier.
  void addFirst(std::string_view loop, BackgroundLoops::Step step) {
    steps.push_back(Step{std::string(loop), std::move(step), true});
  }
};

}  // namespace tarnwick
