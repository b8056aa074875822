#include "connect/IceURLs.hpp"

#include <algorithm>
#include <optional>

#include "base/Text.hpp"
#include "http/Target.hpp"

namespace tarnwick::connect::iceURLs {

namespace {

std::optional<std::string> stringMember(const json::Value& server, const char* key) {
  auto it = server.find(key);
  if (it == server.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::vector<std::string> addressesOf(const json::Value& server) {
  std::vector<std::string> out;
  auto it = server.find("urls");
  if (it == server.end()) return out;
  if (it->is_string()) {
    out.push_back(it->get<std::string>());
  } else if (it->is_array()) {
    for (const auto& url : *it)
      if (url.is_string()) out.push_back(url.get<std::string>());
  }
  return out;
}

}  // namespace

std::vector<std::string> convert(const std::vector<json::Value>& servers) {
  std::vector<std::string> out;
  for (const auto& server : servers) {
    if (!server.is_object()) continue;
    auto username = stringMember(server, "username");
    auto credential = stringMember(server, "credential");
    for (const auto& address : addressesOf(server)) {
      auto colon = address.find(':');
      if (colon == std::string::npos) continue;
      auto scheme = text::asciiLower(address.substr(0, colon));
      auto rest = address.substr(colon + 1);
      if ((scheme != "turn" && scheme != "turns") || !username || !credential || rest.empty()) continue;
      std::string host;
      if (scheme == "turns") {
        host = rest.substr(0, rest.find('?'));
        if (!host.ends_with(":443")) continue;
      } else {
        if (rest.find("transport=") != std::string::npos && rest.find("transport=udp") == std::string::npos) continue;
        host = rest;
      }
      auto text = scheme + ":" + encodePathSegment(*username) + ":" + encodePathSegment(*credential) + "@" + host;
      if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
    }
  }
  return out;
}

}  // namespace tarnwick::connect::iceURLs
