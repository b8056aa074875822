#pragma once
// One request and one answer over a local stream socket, the way the live-terminal wrappers take
// questions on their control sockets: connect, write the request, close the writing side so the peer
// knows the request is complete, then read the answer until the peer closes.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::platform {

// The longest socket path, in bytes, that fits a local socket address on every system the wrappers
// run on (a 104-byte field with its terminating zero).
inline constexpr size_t kUnixSocketPathLimit = 103;

// Connects to the socket at `path`, sends `request` and reads the answer. The whole exchange ends
// after `waitSeconds`; an answer cut short by that wait is returned as far as it came. Nothing when
// the path is empty, longer than kUnixSocketPathLimit or holds a zero byte, when the socket cannot be
// reached or the request cannot be written, and when the answer runs past `maxAnswer` bytes.
// Blocking; never throws.
std::optional<std::string> unixExchange(const std::string& path, std::string_view request, size_t maxAnswer,
                                        double waitSeconds);

}  // namespace tarnwick::platform
