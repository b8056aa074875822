#include "api/PreviewRoutes.hpp"

#include "api/ProjectFolders.hpp"
#include "api/RouteHelpers.hpp"
#include "base/Files.hpp"
#include "chats/Sessions.hpp"
#include "core/ServiceError.hpp"
#include "projects/PageNotesFiles.hpp"
#include "projects/PreviewTools.hpp"

namespace tarnwick {

namespace {

namespace previewBodies {

struct Run {
  std::optional<std::string> path;
  std::optional<std::string> project;
  std::string id;
  std::optional<std::map<std::string, std::string>> values;
  static constexpr auto jsonFields =
      json::fields(json::field("path", &Run::path), json::field("project", &Run::project), json::field("id", &Run::id),
                   json::field("values", &Run::values));
};

struct Add {
  std::string path;
  PreviewTool tool;
  static constexpr auto jsonFields = json::fields(json::field("path", &Add::path), json::field("tool", &Add::tool));
};

}  // namespace previewBodies

std::optional<std::string> queryValue(const RouteCall& call, const std::string& name) {
  auto it = call.query.find(name);
  if (it == call.query.end()) return std::nullopt;
  return it->second;
}

}  // namespace

PreviewRoutes::PreviewRoutes(std::shared_ptr<Sessions> sessions, std::filesystem::path home, Executor executor,
                             Executor blocking, std::shared_ptr<Clock> clock)
    : sessions_(std::move(sessions)),
      home_(std::move(home)),
      executor_(std::move(executor)),
      blocking_(std::move(blocking)),
      clock_(std::move(clock)) {}

void PreviewRoutes::addTo(RouteTable& table) {
  if (!sessions_) return;
  table.add("GET", "/v1/preview-tools", this, &PreviewRoutes::tools);
  table.add("POST", "/v1/preview-tools/run", this, &PreviewRoutes::run);
  table.add("POST", "/v1/preview-tools/add", this, &PreviewRoutes::add);
  table.add("POST", "/v1/page-notes", this, &PreviewRoutes::pageNotes);
}

asio::awaitable<HTTPResponse> PreviewRoutes::tools(RouteCall call) {
  auto folder = co_await projectFolders::find(*sessions_, queryValue(call, "path"), queryValue(call, "project"));
  PreviewToolsFile answer;
  if (folder) {
    std::filesystem::path path = files::expandTilde(folder->path, home_);
    auto list = [path, site = queryValue(call, "site"), home = home_] { return previewTools::list(path, site, home); };
    auto tools = co_await offload(blocking_, std::move(list));
    answer.tools = std::move(tools);
  }
  co_return HTTPResponse::json(200, answer);
}

asio::awaitable<HTTPResponse> PreviewRoutes::run(RouteCall call) {
  auto body = routes::decodeBody<previewBodies::Run>(call.request);
  auto path = queryValue(call, "path");
  if (!path) path = body.path;
  auto project = queryValue(call, "project");
  if (!project) project = body.project;
  auto folder = co_await projectFolders::find(*sessions_, std::move(path), std::move(project));
  if (!folder) throw ServiceError::badRequest();
  std::filesystem::path at = files::expandTilde(folder->path, home_);
  auto read = [at] { return previewTools::list(at); };
  auto tools = co_await offload(blocking_, std::move(read));
  std::optional<PreviewTool> tool;
  for (auto& t : tools) {
    if (t.id != body.id) continue;
    tool = std::move(t);
    break;
  }
  if (!tool || tool->kind != "command") throw ServiceError::notFound();
  std::map<std::string, std::string> values = body.values.value_or(std::map<std::string, std::string>{});
  auto ran = co_await previewTools::run(executor_, std::move(*tool), std::move(at), std::move(values));
  co_return HTTPResponse::json(200, ran);
}

asio::awaitable<HTTPResponse> PreviewRoutes::add(RouteCall call) {
  auto body = routes::decodeBody<previewBodies::Add>(call.request);
  auto folder = co_await projectFolders::atPath(*sessions_, body.path);
  if (!folder) throw ServiceError::badRequest();
  // It may wait for another add to the same file.
  auto add = [tool = std::move(body.tool), at = files::standardize(body.path), home = home_] {
    previewTools::add(tool, at, home);
  };
  co_await offload(blocking_, std::move(add));
  co_return routes::ok(201);
}

asio::awaitable<HTTPResponse> PreviewRoutes::pageNotes(RouteCall call) {
  auto request = routes::decodeBody<PageNotesRequest>(call.request);
  auto write = [request = std::move(request), home = home_, now = clock_->now()] {
    return pageNotesFiles::write(request, home, now);
  };
  auto written = co_await offload(blocking_, std::move(write));
  co_return HTTPResponse::json(201, written);
}

}  // namespace tarnwick
