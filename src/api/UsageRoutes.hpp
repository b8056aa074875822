#pragma once
// GET /v1/usage: every agent's usage meters, optionally with the Claude meter of the account one
// chat runs on.
#include <asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <optional>

#include "api/RouteTable.hpp"
#include "base/Actor.hpp"
#include "base/Date.hpp"

namespace tarnwick {

namespace usageMeters {
class Meters;
}

class UsageRoutes {
 public:
  // The meters read the files of `home` and its accounts file, so they run on `blocking`; none runs
  // them where the request runs (tests only).
  UsageRoutes(std::shared_ptr<usageMeters::Meters> meters, std::filesystem::path home, std::optional<Executor> blocking,
              std::shared_ptr<Clock> clock);

  void addTo(RouteTable& table);

 private:
  asio::awaitable<HTTPResponse> usage(RouteCall call);

  std::shared_ptr<usageMeters::Meters> meters_;
  std::filesystem::path home_;
  std::optional<Executor> blocking_;
  std::shared_ptr<Clock> clock_;
};

}  // namespace tarnwick
