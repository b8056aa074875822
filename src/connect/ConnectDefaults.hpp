#pragma once
// Where the tunnel goes when its settings name nothing else: the maker's signaling and account
// service, and two public STUN servers.
#include <array>
#include <string_view>

namespace tarnwick::connect {

inline constexpr std::string_view kDefaultServiceBase = "https://connect.tarnwick.dev";
inline constexpr std::array<std::string_view, 2> kDefaultStunServers = {"stun:stun.l.google.com:19302",
                                                                        "stun:stun.cloudflare.com:3478"};

}  // namespace tarnwick::connect
