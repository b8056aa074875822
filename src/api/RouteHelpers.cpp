#include "api/RouteHelpers.hpp"

#include <asio/this_coro.hpp>

#include <algorithm>
#include <cmath>

#include "base/Base64.hpp"
#include "base/Numbers.hpp"
#include "core/Presence.hpp"

namespace tarnwick::routes {

namespace {

const std::string* find(const Query& query, std::string_view name) {
  auto it = query.find(std::string(name));
  return it == query.end() ? nullptr : &it->second;
}

}  // namespace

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

double waitSeconds(const Query& query, std::string_view name, double fallback, double limit) {
  return std::min(number(query, name, fallback), limit);
}

std::optional<uint32_t> displayID(const Query& query) {
  const std::string* text = find(query, "display");
  if (!text) return std::nullopt;
  auto value = numbers::parseUInt32(*text, true);
  if (!value) throw ServiceError::badRequest();
  return value;
}

std::optional<int64_t> cursor(const Query& query, std::string_view name) {
  const std::string* text = find(query, name);
  if (!text) return std::nullopt;
  auto value = numbers::parseInt64(*text);
  if (!value || *value < 0) throw ServiceError::badRequest();
  return value;
}

std::optional<int64_t> pathNumber(std::string_view piece) {
  auto value = numbers::parseInt64(piece);
  if (!value || *value < 0) return std::nullopt;
  return value;
}

std::pair<Agent, std::string> upNextChat(const Query& query) {
  const std::string* agent = find(query, "agent");
  const std::string* id = find(query, "id");
  if (!agent || !id) throw ServiceError::badRequest();
  auto parsed = agentFromName(*agent);
  if (!parsed) throw ServiceError::badRequest();
  return {*parsed, *id};
}

std::string inputBytes(const std::optional<std::string>& data, const std::optional<std::string>& text) {
  if (data) {
    if (auto bytes = base64::decode(*data)) return *bytes;
  }
  if (text) return *text;
  throw ServiceError::badRequest();
}

PreferencesChange PreferencesChange::fromJson(const json::Reader& r) {
  PreferencesChange c;
  c.ultra = r.opt<bool>("ultra");
  c.ultraHours = r.opt<double>("ultraHours");
  c.guardOn = r.opt<bool>("guardOn");
  c.guardAuto = r.opt<bool>("guardAuto");
  c.guardPhoto = r.opt<bool>("guardPhoto");
  c.permissionAlerts = r.opt<bool>("permissionAlerts");
  return c;
}

void PreferencesChange::toJson(json::Writer& w) const {
  w.set("ultra", ultra);
  w.set("ultraHours", ultraHours);
  w.set("guardOn", guardOn);
  w.set("guardAuto", guardAuto);
  w.set("guardPhoto", guardPhoto);
  w.set("permissionAlerts", permissionAlerts);
}

std::optional<Date> ultraUntil(const PreferencesChange& change, Date now) {
  if (!change.ultra.value_or(false) || !change.ultraHours) return std::nullopt;
  double hours = std::max(*change.ultraHours, PreferencesChange::kShortestUltraHours);
  if (!std::isfinite(hours)) return Date::distantFuture();
  // Saturating, then held to the last date that still reads back from a file.
  return std::min(now.addingSeconds(hours * 3600), Date::distantFuture());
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

asio::awaitable<void> ownerConfirms(Identity caller, std::optional<std::string> reason) {
  if (caller.isPhone() || !reason) co_return;
  bool confirmed = co_await Presence::confirm(std::move(*reason));
  if (!confirmed) throw ServiceError::notConfirmed();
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
