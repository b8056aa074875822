#include "api/TerminalRoutes.hpp"

#include <limits>

#include "api/RouteHelpers.hpp"
#include "base/Base64.hpp"
#include "remote/Terminals.hpp"

namespace tarnwick {

namespace {

struct OpenBody {
  std::optional<int64_t> cols;
  std::optional<int64_t> rows;
  std::optional<std::string> cwd;
  static constexpr auto jsonFields = json::fields(
      json::field("cols", &OpenBody::cols), json::field("rows", &OpenBody::rows), json::field("cwd", &OpenBody::cwd));
};

struct InBody {
  std::optional<std::string> data;
  std::optional<std::string> text;
  static constexpr auto jsonFields =
      json::fields(json::field("data", &InBody::data), json::field("text", &InBody::text));
};

struct SizeBody {
  int64_t cols = 0;
  int64_t rows = 0;
  static constexpr auto jsonFields =
      json::fields(json::field("cols", &SizeBody::cols), json::field("rows", &SizeBody::rows));
};

const std::string& terminalId(const RouteCall& call) { return call.components.at(3); }

// The long poll of one window: a small frame of its own.
asio::awaitable<HTTPResponse> window(std::shared_ptr<remote::Terminals> terminals, std::string id, int64_t after,
                                     double wait) {
  auto reading = terminals->output(std::move(id), after, wait, std::numeric_limits<int64_t>::max());
  remote::TerminalOutput out = co_await std::move(reading);
  co_return HTTPResponse::sharedJson(200, std::make_shared<const std::string>(remote::encodeOutput(std::move(out))));
}

}  // namespace

TerminalRoutes::TerminalRoutes(std::shared_ptr<remote::Terminals> terminals) : terminals_(std::move(terminals)) {}

void TerminalRoutes::addTo(RouteTable& table) {
  table.add("GET", "/v1/terminals", this, &TerminalRoutes::list);
  table.add("POST", "/v1/terminals", this, &TerminalRoutes::open);
  table.add("DELETE", "/v1/terminals/{}", this, &TerminalRoutes::close);
  table.add("GET", "/v1/terminals/{}/output", this, &TerminalRoutes::output);
  table.add("POST", "/v1/terminals/{}/input", this, &TerminalRoutes::input);
  table.add("POST", "/v1/terminals/{}/resize", this, &TerminalRoutes::resize);
}

asio::awaitable<HTTPResponse> TerminalRoutes::list(RouteCall) {
  auto all = terminals_->list();
  co_return HTTPResponse::json(200, all);
}

asio::awaitable<HTTPResponse> TerminalRoutes::open(RouteCall call) {
  if (!call.fromPhone()) throw ServiceError::unauthorized();
  OpenBody body;
  if (!call.request.body.empty()) body = routes::decodeBody<OpenBody>(call.request);
  auto info = terminals_->open(body.cols.value_or(60), body.rows.value_or(30), std::move(body.cwd));
  co_return HTTPResponse::json(201, info);
}

asio::awaitable<HTTPResponse> TerminalRoutes::close(RouteCall call) {
  terminals_->close(terminalId(call));
  co_return routes::ok();
}

// Not a coroutine: the query is read here and the wait keeps only window's frame.
asio::awaitable<HTTPResponse> TerminalRoutes::output(RouteCall call) {
  const int64_t after = routes::wholePart(routes::number(call.query, "after", 0));
  const double wait = routes::number(call.query, "wait", kDefaultWait);
  return window(terminals_, terminalId(call), after, wait);
}

asio::awaitable<HTTPResponse> TerminalRoutes::input(RouteCall call) {
  if (!call.fromPhone()) throw ServiceError::unauthorized();
  auto body = routes::decodeBody<InBody>(call.request);
  std::optional<std::string> bytes;
  if (body.data) bytes = base64::decode(*body.data);
  if (!bytes && body.text) bytes = std::move(body.text);
  if (!bytes) throw ServiceError::badRequest();
  auto typing = terminals_->input(terminalId(call), std::move(*bytes));
  co_await std::move(typing);
  co_return routes::ok();
}

asio::awaitable<HTTPResponse> TerminalRoutes::resize(RouteCall call) {
  auto body = routes::decodeBody<SizeBody>(call.request);
  terminals_->resize(terminalId(call), body.cols, body.rows);
  co_return routes::ok();
}

}  // namespace tarnwick
