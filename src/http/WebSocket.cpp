#include "http/WebSocket.hpp"


#include "base/Base64.hpp"
#include "base/Crypto.hpp"
#include "base/Numbers.hpp"
#include "core/ServiceError.hpp"
#include "http/Target.hpp"

namespace tarnwick::websocket {

namespace {

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool asksForWebSocket(const HTTPRequest& request) {
  if (request.method != "GET") return false;
  auto upgrade = request.header("upgrade");
  return upgrade && equalsIgnoringAsciiCase(*upgrade, "websocket");
}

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
  if (!path.starts_with(head) || !path.ends_with(tail) || path.size() < head.size() + tail.size())
    return std::nullopt;
  std::string_view id = path.substr(head.size(), path.size() - head.size() - tail.size());
  if (id.find('/') != std::string_view::npos) return std::nullopt;
  return std::string(id);
}

}  // namespace

std::string acceptValue(std::string_view key) {
  std::string input(key);
  input += kAcceptGuid;
  return base64::encode(crypto::sha1(input));
}

std::string switchingProtocols(std::string_view key) {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         acceptValue(key) + "\r\n\r\n";
}

std::optional<Upgrade> upgradeFor(const HTTPRequest& request) {
  if (!asksForWebSocket(request)) return std::nullopt;

  if (auto target = parseTarget(request.target)) {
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

}  // namespace tarnwick::websocket
