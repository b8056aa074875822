#include "api/RouteHelpers.hpp"

#include <algorithm>
#include <asio/this_coro.hpp>
#include <cmath>

#include "base/Numbers.hpp"
#include "chats/ChatReading.hpp"
#include "transcripts/TranscriptFiles.hpp"

namespace tarnwick::routes {

namespace {

const std::string* find(const Query& query, std::string_view name) {
  auto it = query.find(std::string(name));
  return it == query.end() ? nullptr : &it->second;
}

}  // namespace

HTTPResponse ok(int status) { return HTTPResponse::json(status, json::Value{{"ok", true}}); }

double number(const Query& query, std::string_view name, double fallback) {
  const std::string* text = find(query, name);
  if (!text) return fallback;
  auto value = numbers::parseDouble(*text);
  if (!value || !std::isfinite(*value) || *value < 0) throw ServiceError::badRequest();
  return *value == 0 ? 0.0 : *value;
}

int64_t wholePart(double value) {
  double whole = std::trunc(value);
  if (!std::isfinite(whole) || whole < 0 || whole >= std::ldexp(1.0, 63)) throw ServiceError::badRequest();
  return static_cast<int64_t>(whole);
}

int64_t wholeNumber(double value, double max) {
  if (!std::isfinite(value) || std::trunc(value) != value || value < 0 || value > max) throw ServiceError::badRequest();
  return wholePart(value);
}

std::optional<int64_t> pathNumber(std::string_view piece) {
  auto value = numbers::parseInt64(piece);
  if (!value || *value < 0) return std::nullopt;
  return value;
}

std::optional<int64_t> pathOffset(std::string_view piece) {
  auto value = numbers::parseInt64(piece);
  if (!value || *value < -transcriptFiles::kForkShift) return std::nullopt;
  return value;
}

std::map<std::string, Device> removedDevices(const std::map<std::string, Device>& before,
                                             const std::map<std::string, Device>& after) {
  std::map<std::string, Device> out;
  for (const auto& [token, device] : before)
    if (!after.contains(token)) out.emplace(token, device);
  return out;
}

std::vector<RelayRegistration> relayRegistrations(const std::map<std::string, Device>& devices) {
  std::vector<RelayRegistration> out;
  for (const auto& [token, device] : devices)
    if (device.relay) out.push_back(*device.relay);
  return out;
}

asio::awaitable<std::optional<Item>> itemUnlessMissing(asio::awaitable<Item> lookup) {
  try {
    Item item = co_await std::move(lookup);
    co_return item;
  } catch (const ServiceError& e) {
    if (e.kind() != ServiceError::Kind::notFound) throw;
  }
  co_return std::nullopt;
}

asio::awaitable<void> handOff(asio::awaitable<void> task) {
  auto executor = co_await asio::this_coro::executor;
  detach(executor, std::move(task));
}

}  // namespace tarnwick::routes
