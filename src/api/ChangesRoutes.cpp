#include "api/ChangesRoutes.hpp"

#include "api/ProjectFolders.hpp"
#include "api/RouteHelpers.hpp"
#include "base/Files.hpp"
#include "chats/Sessions.hpp"
#include "core/ProjectGit.hpp"
#include "core/ServiceError.hpp"

namespace tarnwick {

namespace {

namespace changesBodies {

struct Body {
  std::string path;
  std::optional<std::string> message;
  static constexpr auto jsonFields =
      json::fields(json::field("path", &Body::path), json::field("message", &Body::message));
};

}  // namespace changesBodies

std::optional<std::string> changesQueryPath(const RouteCall& call) {
  auto it = call.query.find("path");
  if (it == call.query.end()) return std::nullopt;
  return it->second;
}

// The offered folder the call names, standardized; 400 for none or one not offered. git never runs for
// a folder the phone was not offered.
asio::awaitable<std::string> offeredFolder(Sessions& sessions, std::optional<std::string> path) {
  if (!path) throw ServiceError::badRequest();
  auto folder = co_await projectFolders::atPath(sessions, std::move(*path));
  if (!folder) throw ServiceError::badRequest();
  co_return files::standardize(folder->path);
}

}  // namespace

ChangesRoutes::ChangesRoutes(std::shared_ptr<Sessions> sessions, Executor blocking)
    : sessions_(std::move(sessions)), blocking_(std::move(blocking)) {}

void ChangesRoutes::addTo(RouteTable& table) {
  if (!sessions_) return;
  table.add("GET", "/v1/changes", this, &ChangesRoutes::changes);
  table.add("POST", "/v1/changes/commit", this, &ChangesRoutes::commit);
  table.add("POST", "/v1/changes/pr", this, &ChangesRoutes::pullRequest);
}

// A failure of git or gh carries its own text; the phone gets a bare 500 (the router's rule for
// anything that is no ServiceError).
asio::awaitable<HTTPResponse> ChangesRoutes::changes(RouteCall call) {
  auto path = changesQueryPath(call);
  auto folder = co_await offeredFolder(*sessions_, std::move(path));
  auto read = [folder] { return ProjectGit::changes(folder); };
  auto changes = co_await offload(blocking_, std::move(read));
  co_return HTTPResponse::json(200, changes);
}

asio::awaitable<HTTPResponse> ChangesRoutes::commit(RouteCall call) {
  auto body = routes::decodeBody<changesBodies::Body>(call.request);
  // The query's path wins over the body's, which must be there all the same.
  auto path = changesQueryPath(call);
  if (!path) path = body.path;
  auto folder = co_await offeredFolder(*sessions_, std::move(path));
  auto make = [folder, message = body.message.value_or("")] { return ProjectGit::commit(folder, message); };
  auto hash = co_await offload(blocking_, std::move(make));
  co_return HTTPResponse::json(200, std::map<std::string, std::string>{{"commit", hash}});
}

asio::awaitable<HTTPResponse> ChangesRoutes::pullRequest(RouteCall call) {
  auto body = routes::decodeBody<changesBodies::Body>(call.request);
  // The query's path wins over the body's, which must be there all the same.
  auto path = changesQueryPath(call);
  if (!path) path = body.path;
  auto folder = co_await offeredFolder(*sessions_, std::move(path));
  auto open = [folder] { return ProjectGit::openPR(folder); };
  auto url = co_await offload(blocking_, std::move(open));
  co_return HTTPResponse::json(200, std::map<std::string, std::string>{{"url", url}});
}

}  // namespace tarnwick
