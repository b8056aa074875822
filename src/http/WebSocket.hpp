#pragma once
// The WebSocket opening handshake without any socket work: which parsed requests ask for an
// upgrade (a live screen viewer or a phone terminal stream), the checks a terminal upgrade must
// pass before anyone is authenticated, and the bytes of the 101 answer. Framing lives elsewhere.
//
// How the server uses it, once the parser has given a request:
//   auto upgrade = websocket::upgradeFor(request);   // may throw ServiceError::badRequest -> 400
//   if (!upgrade) -> hand the request to the router
//   else -> authenticate "authorization" (401 on failure; a terminal id no terminal has -> 404),
//           then write websocket::switchingProtocols(upgrade->key) and start the socket.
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

// Decides what a parsed request is, in this order:
//  - terminal: GET, "upgrade" equal to "websocket" in any letter case, and a target whose decoded
//    path is exactly /v1/terminals/{id}/live. It must then carry a "sec-websocket-key" that is
//    standard base64 of exactly 16 bytes, "sec-websocket-version" "13", and an "after" that reads
//    as a whole number of at least 0 (no item or an item without "=" means 0, an empty value is
//    refused); otherwise this throws ServiceError::badRequest.
//  - screen: GET, a target (query included) beginning with "/v1/screen/live", "upgrade" equal to
//    "websocket" in any letter case, and any "sec-websocket-key". Nothing else is examined.
//  - nothing: every other request, which goes to the router.
// The "connection" header is not examined by either kind.
std::optional<Upgrade> upgradeFor(const HTTPRequest& request);

}  // namespace tarnwick::websocket
