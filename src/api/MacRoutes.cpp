#include "api/MacRoutes.hpp"

#include <string>

#include "api/RouteHelpers.hpp"
#include "remote/MacAccess.hpp"
#include "remote/MacLock.hpp"

namespace tarnwick {

namespace {

// The body of an open request.
struct PaneChoice {
  std::string which;
  static constexpr auto jsonFields = json::fields(json::field("which", &PaneChoice::which));
};

// The body of a lock request; what it leaves out is keep-awake on and a floor of 20 %.
struct LockAsk {
  std::optional<bool> keepAwake;
  std::optional<int64_t> floor;
  static constexpr auto jsonFields =
      json::fields(json::field("keepAwake", &LockAsk::keepAwake), json::field("floor", &LockAsk::floor));
};

}  // namespace

MacRoutes::MacRoutes(std::shared_ptr<const remote::MacAccess> access, std::filesystem::path home,
                     std::shared_ptr<remote::MacLock> lock)
    : macAccess_(std::move(access)), home_(std::move(home)), lock_(std::move(lock)) {}

void MacRoutes::addTo(RouteTable& table) {
  table.add("GET", "/v1/mac/access", this, &MacRoutes::access);
  table.add("POST", "/v1/mac/access/open", this, &MacRoutes::open);
  table.add("GET", "/v1/mac/lock", this, &MacRoutes::lockStatus);
  table.add("POST", "/v1/mac/lock", this, &MacRoutes::lock);
  table.add("POST", "/v1/mac/unlock", this, &MacRoutes::unlock);
  table.add("POST", "/v1/mac/lock/release", this, &MacRoutes::release);
}

asio::awaitable<HTTPResponse> MacRoutes::access(RouteCall) {
  auto status = co_await macAccess_->status(home_);
  co_return HTTPResponse::json(200, status);
}

asio::awaitable<HTTPResponse> MacRoutes::open(RouteCall call) {
  auto body = routes::decodeBody<PaneChoice>(call.request);
  co_await macAccess_->open(std::move(body.which));
  auto status = co_await macAccess_->status(home_);
  co_return HTTPResponse::json(200, status);
}

asio::awaitable<HTTPResponse> MacRoutes::lockStatus(RouteCall) {
  auto status = co_await lock_->status();
  co_return HTTPResponse::json(200, status);
}

asio::awaitable<HTTPResponse> MacRoutes::lock(RouteCall call) {
  LockAsk ask;
  if (!call.request.body.empty()) ask = routes::decodeBody<LockAsk>(call.request);
  const bool keepAwake = ask.keepAwake.value_or(true);
  const int64_t floor = ask.floor.value_or(remote::MacLock::kDefaultFloor);
  auto status = co_await lock_->lockNow(keepAwake, floor);
  co_return HTTPResponse::json(200, status);
}

asio::awaitable<HTTPResponse> MacRoutes::unlock(RouteCall) {
  auto status = co_await lock_->unlock();
  co_return HTTPResponse::json(200, status);
}

asio::awaitable<HTTPResponse> MacRoutes::release(RouteCall) {
  auto status = co_await lock_->release();
  co_return HTTPResponse::json(200, status);
}

}  // namespace tarnwick
