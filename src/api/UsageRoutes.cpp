#include "api/UsageRoutes.hpp"

#include <functional>
#include <vector>

#include "accounts/UsageMeters.hpp"
#include "api/UsageBodies.hpp"

namespace tarnwick {

UsageRoutes::UsageRoutes(std::shared_ptr<usageMeters::Meters> meters, std::filesystem::path home,
                         std::optional<Executor> blocking, std::shared_ptr<Clock> clock)
    : meters_(std::move(meters)), home_(std::move(home)), blocking_(std::move(blocking)), clock_(std::move(clock)) {}

void UsageRoutes::addTo(RouteTable& table) { table.add("GET", "/v1/usage", this, &UsageRoutes::usage); }

asio::awaitable<HTTPResponse> UsageRoutes::usage(RouteCall call) {
  // "chat=" with no value is an empty chat id, not an absent one.
  std::optional<std::string> chat;
  if (auto it = call.query.find("chat"); it != call.query.end()) chat = it->second;
  auto home = home_;
  Date now = clock_->now();
  std::function<usageBodies::Usage()> work = [meters = meters_, home, now, chat] {
    return usageBodies::Usage{meters->read(home, now, chat)};
  };
  usageBodies::Usage answer;
  if (blocking_) {
    auto read = co_await offload(*blocking_, std::move(work));
    answer = std::move(read);
  } else {
    answer = work();
  }
  co_return HTTPResponse::json(200, answer);
}

}  // namespace tarnwick
