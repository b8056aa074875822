#include "api/WorkQueueRoutes.hpp"

#include "api/RouteHelpers.hpp"
#include "api/WorkQueueBodies.hpp"
#include "base/Uuid.hpp"
#include "tools/Fanout.hpp"
#include "tools/TaskList.hpp"

namespace tarnwick {

namespace {

// What creates something answers 201: a task, an up-next message, a fan-out.
constexpr int kCreated = 201;

// The task id of /v1/tasks/{id}/remove and /first, passed on as written; a piece that is no UUID
// makes the path no task path at all.
std::string taskID(const RouteCall& call) {
  const std::string& id = call.components.at(3);
  if (!uuid::isValid(id)) throw ServiceError::notFound();
  return id;
}

}  // namespace

WorkQueueRoutes::WorkQueueRoutes(std::shared_ptr<TaskList> tasks, std::shared_ptr<Fanout> fanout)
    : tasks_(std::move(tasks)), fanout_(std::move(fanout)) {}

void WorkQueueRoutes::addTo(RouteTable& table) {
  if (tasks_) {
    table.add("GET", "/v1/tasks", this, &WorkQueueRoutes::board);
    table.add("POST", "/v1/tasks", this, &WorkQueueRoutes::add);
    table.add("POST", "/v1/tasks/auto", this, &WorkQueueRoutes::setAuto);
    table.add("POST", "/v1/tasks/{}/remove", this, &WorkQueueRoutes::remove);
    table.add("POST", "/v1/tasks/{}/first", this, &WorkQueueRoutes::first);
    table.add("GET", "/v1/sessions/next", this, &WorkQueueRoutes::upNext);
    table.add("POST", "/v1/sessions/next", this, &WorkQueueRoutes::addUpNext);
    table.add("POST", "/v1/sessions/next/edit", this, &WorkQueueRoutes::editUpNext);
    table.add("POST", "/v1/sessions/next/move", this, &WorkQueueRoutes::moveUpNext);
    table.add("POST", "/v1/sessions/next/remove", this, &WorkQueueRoutes::removeUpNext);
  }
  if (fanout_) {
    table.add("POST", "/v1/fanout", this, &WorkQueueRoutes::startFanout);
    table.add("GET", "/v1/fanout/{}", this, &WorkQueueRoutes::fanout);
  }
}

// --- task lists ----------------------------------------------------------------------------------

asio::awaitable<HTTPResponse> WorkQueueRoutes::board(RouteCall) {
  auto board = co_await tasks_->get();
  co_return HTTPResponse::sharedJson(200, std::move(board));
}

asio::awaitable<HTTPResponse> WorkQueueRoutes::add(RouteCall call) {
  auto body = routes::decodeBody<workQueueBodies::NewTask>(call.request);
  auto board = co_await tasks_->add(std::move(body.project), std::move(body.text));
  co_return HTTPResponse::sharedJson(kCreated, std::move(board));
}

asio::awaitable<HTTPResponse> WorkQueueRoutes::setAuto(RouteCall call) {
  auto body = routes::decodeBody<workQueueBodies::Auto>(call.request);
  auto board = co_await tasks_->setAuto(std::move(body.project), body.on, body.agent);
  co_return HTTPResponse::sharedJson(200, std::move(board));
}

asio::awaitable<HTTPResponse> WorkQueueRoutes::remove(RouteCall call) {
  std::string id = taskID(call);
  auto board = co_await tasks_->remove(std::move(id));
  co_return HTTPResponse::sharedJson(200, std::move(board));
}

asio::awaitable<HTTPResponse> WorkQueueRoutes::first(RouteCall call) {
  std::string id = taskID(call);
  auto board = co_await tasks_->first(std::move(id));
  co_return HTTPResponse::sharedJson(200, std::move(board));
}

// --- up-next queues ------------------------------------------------------------------------------

asio::awaitable<HTTPResponse> WorkQueueRoutes::upNext(RouteCall call) {
  auto agentValue = call.query.find("agent");
  auto id = call.query.find("id");
  std::optional<Agent> agent;
  if (agentValue != call.query.end()) agent = agentFromName(agentValue->second);
  if (!agent || id == call.query.end()) throw ServiceError::badRequest();
  auto queue = co_await tasks_->upNext(*agent, id->second);
  co_return HTTPResponse::json(200, UpNext{std::move(queue)});
}

asio::awaitable<HTTPResponse> WorkQueueRoutes::addUpNext(RouteCall call) {
  auto body = routes::decodeBody<workQueueBodies::AddNext>(call.request);
  auto queue = co_await tasks_->addUpNext(body.agent, std::move(body.id), std::move(body.text));
  co_return HTTPResponse::json(kCreated, UpNext{std::move(queue)});
}

asio::awaitable<HTTPResponse> WorkQueueRoutes::editUpNext(RouteCall call) {
  auto body = routes::decodeBody<workQueueBodies::EditNext>(call.request);
  auto queue = co_await tasks_->editUpNext(std::move(body.id), std::move(body.text));
  co_return HTTPResponse::json(200, UpNext{std::move(queue)});
}

asio::awaitable<HTTPResponse> WorkQueueRoutes::moveUpNext(RouteCall call) {
  auto body = routes::decodeBody<workQueueBodies::MoveNext>(call.request);
  auto queue = co_await tasks_->moveUpNext(std::move(body.id), body.position);
  co_return HTTPResponse::json(200, UpNext{std::move(queue)});
}

asio::awaitable<HTTPResponse> WorkQueueRoutes::removeUpNext(RouteCall call) {
  auto body = routes::decodeBody<workQueueBodies::RemoveNext>(call.request);
  auto queue = co_await tasks_->removeUpNext(std::move(body.id));
  co_return HTTPResponse::json(200, UpNext{std::move(queue)});
}

// --- fan-outs ------------------------------------------------------------------------------------

asio::awaitable<HTTPResponse> WorkQueueRoutes::startFanout(RouteCall call) {
  auto body = routes::decodeBody<NewFanout>(call.request);
  auto result = co_await fanout_->start(std::move(body.prompt), std::move(body.project), std::move(body.agents));
  co_return HTTPResponse::json(kCreated, result);
}

asio::awaitable<HTTPResponse> WorkQueueRoutes::fanout(RouteCall call) {
  std::string id = call.components.at(3);
  auto result = co_await fanout_->get(std::move(id));
  co_return HTTPResponse::json(200, result);
}

}  // namespace tarnwick
