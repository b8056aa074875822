#pragma once
// Where a new item goes first: the phone or the Mac. A phone (or a request that asks for "phone"
// itself) always gets "phone"; otherwise the presence mode and the developer's idle time decide.
#include <asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>

#include "core/Models.hpp"

namespace tarnwick {

class Store;

class Delivery {
 public:
  // Seconds since the last keyboard or mouse input on the Mac, none when unknown. Called on request
  // threads, so it must answer at once (a sampled value, never a display round trip).
  using IdleSeconds = std::function<std::optional<double>()>;

  Delivery(std::shared_ptr<Store> store, IdleSeconds idleSeconds);

  // The request with its delivery decided for this caller.
  asio::awaitable<CreateRequest> routed(CreateRequest request, bool phoneIdentity) const;

 private:
  std::shared_ptr<Store> store_;
  IdleSeconds idleSeconds_;
};

}  // namespace tarnwick
