#pragma once
// The TURN relays the account service hands out, as the ICE server texts the WebRTC peers take:
// "turn:<user>:<credential>@<host:port[?query]>", user and credential percent-encoded outside the
// RFC 3986 unreserved set. Only TURN over UDP (or with no transport named) and TURNS on port 443 are
// kept; STUN and everything else is skipped; a repeated text is dropped. Never throws.
#include <string>
#include <string_view>
#include <vector>

#include "base/Json.hpp"

namespace tarnwick::connect::iceURLs {

std::vector<std::string> convert(const std::vector<json::Value>& servers);

}  // namespace tarnwick::connect::iceURLs
