#include "connect/IceServerText.hpp"

#include <string_view>

namespace tarnwick::connect::iceServerText {

namespace {

// host:port, a port of digits, a host without spaces, slashes or "@".
bool hostAndPort(std::string_view s) {
  auto colon = s.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == s.size()) return false;
  for (char c : s.substr(colon + 1))
    if (c < '0' || c > '9') return false;
  for (char c : s.substr(0, colon))
    if (c == ' ' || c == '/' || c == '@') return false;
  return true;
}

}  // namespace

std::optional<WebrtcbinServers> forWebrtcbin(const std::vector<std::string>& servers) {
  WebrtcbinServers out;
  for (const std::string& text : servers) {
    std::string_view s = text;
    std::string_view scheme;
    if (s.starts_with("stun:") || s.starts_with("stuns:") || s.starts_with("turn:") || s.starts_with("turns:")) {
      scheme = s.substr(0, s.find(':'));
      s.remove_prefix(scheme.size() + 1);
    } else {
      return std::nullopt;
    }
    if (s.starts_with("//")) s.remove_prefix(2);
    if (scheme.starts_with("stun")) {
      auto query = s.find('?');
      std::string_view hp = s.substr(0, query);
      if (!hostAndPort(hp)) return std::nullopt;
      // webrtcbin's STUN slot takes plain STUN only: a "stuns:" server would leave the peer with none.
      if (out.stun.empty() && scheme == "stun") out.stun = "stun://" + std::string(hp);
      continue;
    }
    auto at = s.rfind('@');
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view userinfo = s.substr(0, at);
    std::string_view rest = s.substr(at + 1);
    if (userinfo.find(':') == std::string_view::npos) return std::nullopt;
    auto query = rest.find('?');
    if (!hostAndPort(rest.substr(0, query))) return std::nullopt;
    out.turn.push_back(std::string(scheme) + "://" + std::string(userinfo) + "@" + std::string(rest));
  }
  return out;
}

}  // namespace tarnwick::connect::iceServerText
