#pragma once
// The WebSocket opening handshake without any socket work: whether a request asks for an upgrade,
// what an accepted upgrade is (a live screen viewer or a phone terminal stream), and the bytes of
// the 101 answer. Framing lives elsewhere; which paths upgrade is decided by the API's router.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/HTTPRequest.hpp"

namespace tarnwick::websocket {

// RFC 6455's fixed suffix of the accept digest.
inline constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Standard base64 of SHA-1(key + kAcceptGuid), the key taken as received.
std::string acceptValue(std::string_view key);

// "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
// "Sec-WebSocket-Accept: <acceptValue(key)>\r\n\r\n", sent as an ordinary (not final) message.
std::string switchingProtocols(std::string_view key);

struct Upgrade {
  enum class Kind { screen, terminal };
  Kind kind = Kind::screen;
  // "sec-websocket-key" as the parser recorded it (trimmed, not decoded).
  std::string key;
  // Terminal only: the percent-decoded id from /v1/terminals/{id}/live, compared exactly.
  std::string terminalId;
  // Terminal only: where the stream starts, from the first "after" query item (0 without one).
  int64_t after = 0;

  friend bool operator==(const Upgrade&, const Upgrade&) = default;
};

// A GET whose "upgrade" header is "websocket" in any letter case. Which paths take an upgrade, and
// what they require, is the API's business.
bool asksForWebSocket(const HTTPRequest& request);

}  // namespace tarnwick::websocket
