#include "api/VeskRoutes.hpp"

#include <array>
#include <string_view>

#include "api/RouteHelpers.hpp"
#include "api/VeskBodies.hpp"
#include "base/Uuid.hpp"
#include "teams/Vesk.hpp"

namespace tarnwick {

namespace {

constexpr int kVeskCreated = 201;

// The run id of a run's path, passed on as written (either case); a piece that is no UUID makes the
// path no run path at all.
std::string veskID(const RouteCall& call) {
  const std::string& id = call.components.at(3);
  if (!uuid::isValid(id)) throw ServiceError::notFound();
  return id;
}

// The verbs on a run, in the order they are tried; each operation adds its row as it lands.
constexpr std::array<std::string_view, 0> kVeskVerbs{};

}  // namespace

VeskRoutes::VeskRoutes(std::shared_ptr<Vesk> vesk) : vesk_(std::move(vesk)) {}

void VeskRoutes::addTo(RouteTable& table) {
  table.add("GET", "/v1/vesk", this, &VeskRoutes::list);
  table.add("POST", "/v1/vesk", this, &VeskRoutes::start);
  table.add("GET", "/v1/vesk/{}", this, &VeskRoutes::run);
  table.add("GET", "/v1/vesk/{}/{}", this, &VeskRoutes::read);
  table.add("POST", "/v1/vesk/{}/{}", this, &VeskRoutes::act);
}

asio::awaitable<HTTPResponse> VeskRoutes::list(RouteCall) {
  auto rows = co_await vesk_->list();
  co_return HTTPResponse::json(200, veskBodies::Listing{std::move(rows)});
}

asio::awaitable<HTTPResponse> VeskRoutes::start(RouteCall call) {
  auto body = routes::decodeBody<veskBodies::NewVesk>(call.request);
  auto run = co_await vesk_->start(std::move(body.goal), std::move(body.project), body.head, std::move(body.model),
                                   std::move(body.arms));
  co_return HTTPResponse::json(kVeskCreated, run);
}

asio::awaitable<HTTPResponse> VeskRoutes::run(RouteCall call) {
  std::string id = veskID(call);
  auto found = co_await vesk_->get(std::move(id));
  co_return HTTPResponse::json(200, found);
}

// GET with a verb: only "usage", which answers once the members' token use lands.
asio::awaitable<HTTPResponse> VeskRoutes::read(RouteCall call) {
  veskID(call);
  throw ServiceError::notFound();
  co_return HTTPResponse::json(200, veskBodies::Listing{});
}

asio::awaitable<HTTPResponse> VeskRoutes::act(RouteCall call) {
  veskID(call);
  std::optional<veskBodies::Body> body;
  if (!call.request.body.empty()) body = routes::decodeBody<veskBodies::Body>(call.request);
  const std::string& verb = call.components.at(4);
  for (std::string_view known : kVeskVerbs)
    if (known == verb) break;
  throw ServiceError::notFound();
  co_return HTTPResponse::json(200, veskBodies::Listing{});
}

}  // namespace tarnwick
