#pragma once
// The tunnel's ICE server texts ("stun:host:port", "turn:user:credential@host:port?transport=udp",
// credentials percent-encoded) in the forms webrtcbin takes: one "stun://host:port" (the first plain
// STUN server; webrtcbin has room for one and no STUN over TLS, so "stuns:" texts are checked and
// passed over) and "turn://user:credential@host:port" for each relay, the credentials left encoded
// for webrtcbin to decode. Nothing for a text it cannot take.
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::connect::iceServerText {

struct WebrtcbinServers {
  std::string stun;  // empty: none
  std::vector<std::string> turn;
};

std::optional<WebrtcbinServers> forWebrtcbin(const std::vector<std::string>& servers);

}  // namespace tarnwick::connect::iceServerText
