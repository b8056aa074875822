// Reading the agents' chats: the chat list, one chat's page, command traces, images, what a new chat
// may use and a chat's project files.
#include "api/SessionReadingRoutes.hpp"

#include "api/RouteHelpers.hpp"
#include "api/SessionReadingBodies.hpp"
#include "base/Numbers.hpp"
#include "base/Text.hpp"
#include "chats/ChatReading.hpp"

namespace tarnwick {

namespace {

// The phone's list: chats changed in the last 30 days, at most 100 of them.
constexpr double kListWithin = 2'592'000;
constexpr size_t kListLimit = 100;
constexpr size_t kLongestQuery = 200;

// A feed cursor: absent, or a decimal whole number (a leading sign allowed, so "-0" is 0) that is
// not negative; anything else, the empty value included, is the caller's 400.
std::optional<int64_t> feedCursor(const routes::Query& query, const char* name) {
  auto it = query.find(name);
  if (it == query.end()) return std::nullopt;
  auto value = numbers::parseInt64(it->second);
  if (!value || *value < 0) throw ServiceError::badRequest();
  return value;
}

}  // namespace

SessionReadingRoutes::SessionReadingRoutes(std::shared_ptr<ChatReading> chats, std::shared_ptr<Clock> clock)
    : chats_(std::move(chats)), clock_(std::move(clock)) {}

void SessionReadingRoutes::addTo(RouteTable& table) {
  table.add("GET", "/v1/sessions", this, &SessionReadingRoutes::list);
  table.add("GET", "/v1/sessions/{agent}/{}/steps/{}/{}", this, &SessionReadingRoutes::steps);
  table.add("GET", "/v1/sessions/{agent}/{}/images/{}/{}", this, &SessionReadingRoutes::image);
  table.add("GET", "/v1/sessions/options", this, &SessionReadingRoutes::options);
  table.add("GET", "/v1/sessions/{agent}/{}/files", this, &SessionReadingRoutes::files);
  table.add("GET", "/v1/sessions/{agent}/{}", this, &SessionReadingRoutes::feed);
}

asio::awaitable<HTTPResponse> SessionReadingRoutes::list(RouteCall) {
  // Query values change nothing: the phone's list is always the same window.
  Date now = clock_->now();
  auto rows = co_await chats_->list(kListWithin, now, kListLimit, false);
  co_return HTTPResponse::json(200, rows);
}

// --- one chat's feed ----------------------------------------------------------------------------------

asio::awaitable<HTTPResponse> SessionReadingRoutes::feed(RouteCall call) {
  const Agent agent = *agentFromName(call.components[3]);
  auto after = feedCursor(call.query, "after");
  auto before = feedCursor(call.query, "before");
  std::string id = std::move(call.components[4]);
  Date now = clock_->now();
  auto page = co_await chats_->feed(agent, std::move(id), after, before, now);
  co_return HTTPResponse::json(200, page);
}

// --- command traces ------------------------------------------------------------------------------

asio::awaitable<HTTPResponse> SessionReadingRoutes::steps(RouteCall call) {
  // "", "v1", "sessions", agent, id, "steps", offset, part. A number that does not parse, an offset
  // below a forked parent's lowered range or a negative part leaves the path unmatched.
  auto agent = agentFromName(call.components[3]);
  auto offset = routes::pathOffset(call.components[6]);
  auto part = routes::pathNumber(call.components[7]);
  if (!agent || !offset || !part) throw ServiceError::notFound();
  auto trace = co_await chats_->commandTrace(*agent, std::move(call.components[4]), *offset, *part);
  co_return HTTPResponse::json(200, trace);
}

// --- chat images -------------------------------------------------------------------------------------

asio::awaitable<HTTPResponse> SessionReadingRoutes::image(RouteCall call) {
  // Both numbers read before the chat is looked at; one that does not read matches no route.
  auto offset = routes::pathOffset(call.components[6]);
  auto index = routes::pathNumber(call.components[7]);
  if (!offset || !index) throw ServiceError::notFound();
  auto agent = agentFromName(call.components[3]);
  if (!agent) throw ServiceError::notFound();
  std::string id = call.components[4];
  auto response = co_await chats_->image(*agent, std::move(id), *offset, *index);
  co_return response;
}

// --- what a new chat may use ---------------------------------------------------------------------------

asio::awaitable<HTTPResponse> SessionReadingRoutes::options(RouteCall) {
  auto offered = chats_->startOptions();
  ChatReading::StartOptions options = co_await std::move(offered);
  co_return HTTPResponse::json(200, options);
}

// --- project files ---------------------------------------------------------------------------------------

asio::awaitable<HTTPResponse> SessionReadingRoutes::files(RouteCall call) {
  const Agent agent = *agentFromName(call.components[3]);
  auto q = call.query.find("q");
  std::string query = q == call.query.end() ? std::string() : q->second;
  if (!text::withinLimit(query, kLongestQuery)) throw ServiceError::badRequest();
  std::string id = std::move(call.components[4]);
  auto listed = co_await chats_->projectFiles(agent, std::move(id), std::move(query));
  sessionReadingBodies::Files found{std::move(listed)};
  co_return HTTPResponse::json(200, found);
}

}  // namespace tarnwick
