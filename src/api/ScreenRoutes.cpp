#include "api/ScreenRoutes.hpp"

#include <algorithm>
#include <string>

#include "api/RouteHelpers.hpp"
#include "base/Numbers.hpp"
#include "remote/MacClipboard.hpp"
#include "remote/Screen.hpp"
#include "remote/ScreenControl.hpp"

namespace tarnwick {

namespace {

// The long poll of one still: a small frame of its own (see the house notes on long polls).
asio::awaitable<HTTPResponse> stillAnswer(std::shared_ptr<remote::Screen> screen, std::optional<uint32_t> display,
                                          int64_t after, double wait) {
  auto jpeg = co_await screen->frame(display, after, wait);
  if (!jpeg) co_return HTTPResponse(std::string(), "image/jpeg", 204);
  HTTPResponse answer(std::string(), "image/jpeg", 200,
                      {{"X-Display", std::to_string(jpeg->display)}, {"X-Seq", std::to_string(jpeg->seq)}});
  answer.shared = jpeg->bytes;
  co_return answer;
}

}  // namespace

ScreenRoutes::ScreenRoutes(std::shared_ptr<remote::Screen> screen, std::shared_ptr<remote::ScreenControl> control,
                           std::shared_ptr<remote::MacClipboard> clipboard)
    : screen_(std::move(screen)), control_(std::move(control)), clipboard_(std::move(clipboard)) {}

void ScreenRoutes::addTo(RouteTable& table) {
  table.add("GET", "/v1/screen", this, &ScreenRoutes::state);
  table.add("POST", "/v1/screen/access", this, &ScreenRoutes::access);
  table.add("GET", "/v1/screen/frame", this, &ScreenRoutes::frame);
  table.add("POST", "/v1/screen/input", this, &ScreenRoutes::input);
  table.add("GET", "/v1/screen/clipboard", this, &ScreenRoutes::clipboard);
  table.add("POST", "/v1/screen/clipboard", this, &ScreenRoutes::fillClipboard);
  table.add("POST", "/v1/screen/clipboard/copy", this, &ScreenRoutes::copy);
}

std::optional<uint32_t> ScreenRoutes::displayNumber(std::string_view text) { return numbers::parseUInt32(text); }

asio::awaitable<HTTPResponse> ScreenRoutes::state(RouteCall) {
  auto s = co_await screen_->state();
  co_return HTTPResponse::json(200, s);
}

asio::awaitable<HTTPResponse> ScreenRoutes::access(RouteCall) {
  auto s = co_await screen_->requestAccess();
  co_return HTTPResponse::json(200, s);
}

// Not a coroutine: the query is checked here, before anything is captured, and the wait keeps only
// stillAnswer's frame.
asio::awaitable<HTTPResponse> ScreenRoutes::frame(RouteCall call) {
  std::optional<uint32_t> display;
  if (auto it = call.query.find("display"); it != call.query.end()) {
    display = displayNumber(it->second);
    if (!display) throw ServiceError::badRequest();
  }
  const int64_t after = routes::wholePart(routes::number(call.query, "after", 0));
  const double wait = std::min(routes::number(call.query, "wait", 2), remote::Screen::kLongestWait);
  return stillAnswer(screen_, display, after, wait);
}

asio::awaitable<HTTPResponse> ScreenRoutes::input(RouteCall call) {
  if (!call.fromPhone()) throw ServiceError::unauthorized();
  std::vector<remote::ScreenInput> inputs;
  if (auto many = routes::optionalBody<std::vector<remote::ScreenInput>>(call.request)) {
    inputs = std::move(*many);
  } else {
    inputs.push_back(routes::decodeBody<remote::ScreenInput>(call.request));
  }
  if (inputs.size() > remote::ScreenControl::kMostInputs) throw ServiceError::badRequest();
  for (auto& one : inputs) {
    auto input = std::move(one);
    co_await control_->send(std::move(input));
  }
  co_return routes::ok();
}

asio::awaitable<HTTPResponse> ScreenRoutes::clipboard(RouteCall) {
  auto text = co_await clipboard_->read();
  remote::Clipboard answer;
  answer.text = std::move(text);
  co_return HTTPResponse::json(200, answer);
}

asio::awaitable<HTTPResponse> ScreenRoutes::fillClipboard(RouteCall call) {
  if (!call.fromPhone()) throw ServiceError::unauthorized();
  auto fill = routes::decodeBody<remote::ClipboardFill>(call.request);
  const bool paste = fill.paste.value_or(false);
  if (paste) {
    const bool trusted = co_await control_->trusted();
    if (!trusted) throw ServiceError::needsPermission();
  }
  auto text = std::move(fill.text);
  co_await clipboard_->write(std::move(text));
  if (paste) {
    auto chord = remote::MacClipboard::chord("v");
    co_await control_->send(std::move(chord));
  }
  co_return routes::ok();
}

asio::awaitable<HTTPResponse> ScreenRoutes::copy(RouteCall call) {
  if (!call.fromPhone()) throw ServiceError::unauthorized();
  auto text = co_await clipboard_->copySelection();
  remote::Clipboard answer;
  answer.text = std::move(text);
  co_return HTTPResponse::json(200, answer);
}

}  // namespace tarnwick
