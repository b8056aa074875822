#include "api/Upgrades.hpp"

#include "base/Base64.hpp"
#include "base/Numbers.hpp"
#include "core/ServiceError.hpp"

namespace tarnwick {

namespace {

// A whole number with an optional sign, within 64 bits, and not negative.
std::optional<int64_t> startOffset(std::string_view text) {
  auto value = numbers::parseInt64(text);
  if (!value || *value < 0) return std::nullopt;
  return value;
}

// The id of /v1/terminals/{id}/live, when the decoded path has exactly that shape.
std::optional<std::string> terminalId(const TargetComponents& target) {
  std::string_view path = target.path;
  constexpr std::string_view head = "/v1/terminals/", tail = "/live";
  if (!path.starts_with(head) || !path.ends_with(tail) || path.size() < head.size() + tail.size()) return std::nullopt;
  std::string_view id = path.substr(head.size(), path.size() - head.size() - tail.size());
  if (id.find('/') != std::string_view::npos) return std::nullopt;
  return std::string(id);
}

}  // namespace

std::optional<websocket::Upgrade> upgradeFor(const HTTPRequest& request,
                                             const std::optional<TargetComponents>& target) {
  using websocket::Upgrade;
  if (!websocket::asksForWebSocket(request)) return std::nullopt;

  if (target) {
    if (auto id = terminalId(*target)) {
      auto key = request.header("sec-websocket-key");
      auto rawKey = key ? base64::decode(*key) : std::nullopt;
      if (!rawKey || rawKey->size() != 16) throw ServiceError::badRequest();
      if (request.header("sec-websocket-version") != "13") throw ServiceError::badRequest();
      std::string after = "0";
      for (const auto& item : target->queryItems) {
        if (item.name != "after") continue;
        if (item.value) after = *item.value;
        break;
      }
      auto offset = startOffset(after);
      if (!offset) throw ServiceError::badRequest();
      return Upgrade{Upgrade::Kind::terminal, *key, std::move(*id), *offset};
    }
  }

  if (request.target.starts_with("/v1/screen/live")) {
    if (auto key = request.header("sec-websocket-key")) return Upgrade{Upgrade::Kind::screen, *key, {}, 0};
  }
  return std::nullopt;
}

}  // namespace tarnwick
