#include "api/VeskRoutes.hpp"

#include <array>
#include <string_view>
#include <utility>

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

using VeskBody = std::optional<veskBodies::Body>;

std::string orEmpty(const VeskBody& body, std::optional<std::string> veskBodies::Body::*field) {
  if (!body || !((*body).*field)) return "";
  return *((*body).*field);
}

asio::awaitable<HTTPResponse> veskApprove(std::shared_ptr<Vesk> vesk, std::string id, VeskBody) {
  auto run = co_await vesk->approve(std::move(id));
  co_return HTTPResponse::json(200, run);
}

asio::awaitable<HTTPResponse> veskRevise(std::shared_ptr<Vesk> vesk, std::string id, VeskBody body) {
  std::string text = orEmpty(body, &veskBodies::Body::text);
  auto run = co_await vesk->revise(std::move(id), std::move(text));
  co_return HTTPResponse::json(200, run);
}

asio::awaitable<HTTPResponse> veskPlan(std::shared_ptr<Vesk> vesk, std::string id, VeskBody body) {
  std::string summary = orEmpty(body, &veskBodies::Body::summary);
  std::vector<VeskPlanTask> tasks;
  if (body && body->tasks) tasks = std::move(*body->tasks);
  auto reply = co_await vesk->plan(std::move(id), std::move(summary), std::move(tasks));
  co_return HTTPResponse::json(200, veskBodies::Reply{std::move(reply)});
}

asio::awaitable<HTTPResponse> veskMessage(std::shared_ptr<Vesk> vesk, std::string id, VeskBody body) {
  std::string text = orEmpty(body, &veskBodies::Body::text);
  std::optional<std::string> to = body ? body->to : std::nullopt;
  auto run = co_await vesk->say(std::move(id), std::move(text), std::move(to));
  co_return HTTPResponse::json(200, run);
}

asio::awaitable<HTTPResponse> veskAnswer(std::shared_ptr<Vesk> vesk, std::string id, VeskBody body) {
  std::string question = orEmpty(body, &veskBodies::Body::message);
  std::string text = orEmpty(body, &veskBodies::Body::text);
  auto run = co_await vesk->answer(std::move(id), std::move(question), std::move(text));
  co_return HTTPResponse::json(200, run);
}

// The member that calls: `task`, else `from`.
std::optional<std::string> veskSender(const VeskBody& body) {
  if (!body) return std::nullopt;
  return body->task ? body->task : body->from;
}

asio::awaitable<HTTPResponse> veskSay(std::shared_ptr<Vesk> vesk, std::string id, VeskBody body) {
  std::optional<std::string> from = veskSender(body);
  std::optional<std::string> to = body ? body->to : std::nullopt;
  std::string text = orEmpty(body, &veskBodies::Body::text);
  auto reply = co_await vesk->agentSay(std::move(id), std::move(from), std::move(to), std::move(text));
  co_return HTTPResponse::json(200, veskBodies::Reply{std::move(reply)});
}

asio::awaitable<HTTPResponse> veskAsk(std::shared_ptr<Vesk> vesk, std::string id, VeskBody body) {
  std::optional<std::string> from = veskSender(body);
  std::string question = orEmpty(body, &veskBodies::Body::question);
  if (!body || !body->question) question = orEmpty(body, &veskBodies::Body::text);
  std::optional<std::vector<std::string>> options = body ? body->options : std::nullopt;
  auto reply = co_await vesk->ask(std::move(id), std::move(from), std::move(question), std::move(options));
  co_return HTTPResponse::json(200, veskBodies::Reply{std::move(reply)});
}

asio::awaitable<HTTPResponse> veskDone(std::shared_ptr<Vesk> vesk, std::string id, VeskBody body) {
  std::string task = orEmpty(body, &veskBodies::Body::task);
  std::string outcome = body && body->outcome ? *body->outcome : "succeeded";
  std::string summary = orEmpty(body, &veskBodies::Body::summary);
  if (!body || !body->summary) summary = orEmpty(body, &veskBodies::Body::text);
  std::optional<std::vector<std::string>> files = body ? body->files : std::nullopt;
  auto reply =
      co_await vesk->done(std::move(id), std::move(task), std::move(outcome), std::move(summary), std::move(files));
  co_return HTTPResponse::json(200, veskBodies::Reply{std::move(reply)});
}

asio::awaitable<HTTPResponse> veskFinish(std::shared_ptr<Vesk> vesk, std::string id, VeskBody body) {
  std::string summary = orEmpty(body, &veskBodies::Body::summary);
  if (!body || !body->summary) summary = orEmpty(body, &veskBodies::Body::text);
  auto reply = co_await vesk->finish(std::move(id), std::move(summary));
  co_return HTTPResponse::json(200, veskBodies::Reply{std::move(reply)});
}

asio::awaitable<HTTPResponse> veskStop(std::shared_ptr<Vesk> vesk, std::string id, VeskBody) {
  auto run = co_await vesk->stop(std::move(id));
  co_return HTTPResponse::json(200, run);
}

asio::awaitable<HTTPResponse> veskRemove(std::shared_ptr<Vesk> vesk, std::string id, VeskBody) {
  co_await vesk->remove(std::move(id));
  co_return routes::ok();
}

asio::awaitable<HTTPResponse> veskMerge(std::shared_ptr<Vesk> vesk, std::string id, VeskBody) {
  auto run = co_await vesk->merge(std::move(id));
  co_return HTTPResponse::json(200, run);
}

using VeskVerb = asio::awaitable<HTTPResponse> (*)(std::shared_ptr<Vesk>, std::string, VeskBody);

// The verbs on a run, in the order they are tried.
constexpr std::array<std::pair<std::string_view, VeskVerb>, 12> kVeskVerbs{{
    {"approve", &veskApprove},
    {"revise", &veskRevise},
    {"message", &veskMessage},
    {"answer", &veskAnswer},
    {"stop", &veskStop},
    {"remove", &veskRemove},
    {"merge", &veskMerge},
    {"plan", &veskPlan},
    {"say", &veskSay},
    {"ask", &veskAsk},
    {"done", &veskDone},
    {"finish", &veskFinish},
}};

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

// GET with a verb: only "usage".
asio::awaitable<HTTPResponse> VeskRoutes::read(RouteCall call) {
  std::string id = veskID(call);
  if (call.components.at(4) != "usage") throw ServiceError::notFound();
  auto members = co_await vesk_->usage(std::move(id));
  co_return HTTPResponse::json(200, veskBodies::Usage{std::move(members)});
}

asio::awaitable<HTTPResponse> VeskRoutes::act(RouteCall call) {
  std::string id = veskID(call);
  VeskBody body;
  if (!call.request.body.empty()) body = routes::decodeBody<veskBodies::Body>(call.request);
  const std::string& verb = call.components.at(4);
  VeskVerb operation = nullptr;
  for (const auto& [known, handler] : kVeskVerbs)
    if (known == verb) {
      operation = handler;
      break;
    }
  if (!operation) throw ServiceError::notFound();
  auto answer = co_await operation(vesk_, std::move(id), std::move(body));
  co_return answer;
}

}  // namespace tarnwick
