#include "api/RunRoutes.hpp"

#include "api/Delivery.hpp"
#include "api/RouteHelpers.hpp"
#include "base/Caught.hpp"
#include "base/Text.hpp"
#include "base/Uuid.hpp"
#include "core/Store.hpp"
#include "push/PushService.hpp"
#include "remote/Preferences.hpp"
#include "remote/Terminals.hpp"

namespace tarnwick {

namespace {

struct AskBody {
  std::string command;
  std::optional<std::string> why;
  std::optional<std::string> cwd;
  std::optional<From> from;
  std::optional<double> timeoutSec;
  std::optional<std::string> delivery;
  static constexpr auto jsonFields =
      json::fields(json::field("command", &AskBody::command), json::field("why", &AskBody::why),
                   json::field("cwd", &AskBody::cwd), json::field("from", &AskBody::from),
                   json::field("timeoutSec", &AskBody::timeoutSec), json::field("delivery", &AskBody::delivery));
};

// The long poll of one run: a small frame of its own.
asio::awaitable<HTTPResponse> settled(std::shared_ptr<remote::Terminals> terminals, std::string id, double wait) {
  auto waiting = terminals->wait(std::move(id), wait);
  RunStatus status = co_await std::move(waiting);
  co_return HTTPResponse::json(200, status);
}

}  // namespace

RunRoutes::RunRoutes(std::shared_ptr<remote::Terminals> terminals, std::shared_ptr<remote::Preferences> preferences,
                     std::shared_ptr<Store> store, std::shared_ptr<PushService> push,
                     std::shared_ptr<const Delivery> delivery, std::shared_ptr<Clock> clock, Executor blocking)
    : terminals_(std::move(terminals)),
      preferences_(std::move(preferences)),
      store_(std::move(store)),
      push_(std::move(push)),
      delivery_(std::move(delivery)),
      clock_(std::move(clock)),
      blocking_(std::move(blocking)) {}

void RunRoutes::addTo(RouteTable& table) {
  table.add("POST", "/v1/runs", this, &RunRoutes::start);
  table.add("GET", "/v1/runs/{}", this, &RunRoutes::status);
}

asio::awaitable<HTTPResponse> RunRoutes::start(RouteCall call) {
  auto ask = routes::decodeBody<AskBody>(call.request);
  std::string command = text::trimWhitespaceAndNewlines(ask.command);
  if (command.empty() || !text::withinLimit(command, kLongestCommand)) throw ServiceError::badRequest();

  RunInfo run{uuid::make(), command, ask.cwd.value_or("~"), ask.why};
  From from = ask.from ? *ask.from : From::make(Agent::script, "Script");
  const std::string name = from.name.empty() ? "An agent" : from.name;
  std::vector<std::string> parts;
  if (ask.why) parts.push_back(*ask.why);
  parts.push_back("Command: " + command);
  parts.push_back("Folder: " + run.cwd);
  const std::string detail = text::join(parts, "\n\n");
  const bool phone = ask.delivery == "phone";

  auto read = [preferences = preferences_, clock = clock_] { return preferences->get(clock->now()); };
  remote::Preferences::Values values = co_await offload(blocking_, std::move(read));
  auto store = store_;
  auto push = push_;

  if (values.ultra && !remote::Preferences::needsAsking(command)) {
    terminals_->request(run);
    RunStatus started = terminals_->decide(run.id, true);
    // The command runs now: a notice that cannot be stored or sent must not look like a failure to
    // the agent, which would ask again and run it twice.
    try {
      auto notice = CreateRequest::make(
          name + " ran this as you", detail + "\n\nRan by itself because Ultra permission is on.", std::nullopt, from);
      CreateRequest routed = co_await delivery_->routed(std::move(notice), phone);
      Item item = co_await store->create(std::move(routed), Item::Kind::notify, clock_->now());
      if (push) co_await push->route(std::move(item), true);
    } catch (const Cancelled&) {
      throw;
    } catch (...) {
      logCaught("the notice of a command run under Ultra permission");
    }
    co_return HTTPResponse::json(201, started);
  }

  auto question = CreateRequest::runApproval(name + " wants to run this as you", detail, from,
                                             ask.timeoutSec.value_or(kDefaultTimeout), run);
  CreateRequest routed = co_await delivery_->routed(std::move(question), phone);
  Item item = co_await store->create(std::move(routed), Item::Kind::ask, clock_->now());
  // Recorded before the phone is told, so that an answer following the alert finds the run.
  terminals_->request(run);
  terminals_->attach(run.id, item.id);
  if (push) co_await push->route(item, false);
  RunStatus status = terminals_->run(run.id);
  co_return HTTPResponse::json(201, status);
}

asio::awaitable<HTTPResponse> RunRoutes::status(RouteCall call) {
  std::string id = call.components.at(3);
  RunStatus run = terminals_->run(id);
  const double wait = routes::number(call.query, "wait", 0);
  if (run.state == RunStatus::State::waiting && run.itemID) {
    // Its question expired, or is gone altogether: nobody can answer it any more.
    bool over = false;
    try {
      auto lookup = store_->item(*run.itemID);
      Item item = co_await std::move(lookup);
      over = item.status == Item::Status::expired;
    } catch (const ServiceError& e) {
      if (e.kind() != ServiceError::Kind::notFound) throw;
      over = true;
    }
    if (over) terminals_->expire(id);
  }
  auto answer = settled(terminals_, std::move(id), wait);
  HTTPResponse response = co_await std::move(answer);
  co_return response;
}

}  // namespace tarnwick
