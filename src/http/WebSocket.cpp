#include "http/WebSocket.hpp"

#include "base/Base64.hpp"
#include "base/Crypto.hpp"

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

}  // namespace

bool asksForWebSocket(const HTTPRequest& request) {
  if (request.method != "GET") return false;
  auto upgrade = request.header("upgrade");
  return upgrade && equalsIgnoringAsciiCase(*upgrade, "websocket");
}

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

}  // namespace tarnwick::websocket
