#include "api/MacRoutes.hpp"

#include <string>

#include "api/RouteHelpers.hpp"
#include "remote/MacAccess.hpp"

namespace tarnwick {

namespace {

// The body of an open request.
struct PaneChoice {
  std::string which;
  static constexpr auto jsonFields = json::fields(json::field("which", &PaneChoice::which));
};

}  // namespace

MacRoutes::MacRoutes(std::shared_ptr<const remote::MacAccess> access, std::filesystem::path home)
    : macAccess_(std::move(access)), home_(std::move(home)) {}

void MacRoutes::addTo(RouteTable& table) {
  table.add("GET", "/v1/mac/access", this, &MacRoutes::access);
  table.add("POST", "/v1/mac/access/open", this, &MacRoutes::open);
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

}  // namespace tarnwick
