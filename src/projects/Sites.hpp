#pragma once
// The phone's list of development previews: the development servers found running here. The
// rules below turn the listening sockets of the developer's processes into the servers worth
// asking whether they speak HTTP.
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Listeners.hpp"

namespace tarnwick {

// One listening TCP port as discovery reports it.
struct LocalListener {
  int port = 0;
  std::string process;     // the command name of the process holding it
  bool localOnly = false;  // on an address the phone cannot reach (no wildcard, not 100.64.0.0/10)
  std::string address;     // as lsof writes it, lower case: "127.0.0.1", "[::1]", "*", …
  bool operator==(const LocalListener&) const = default;
};

namespace sites {

// Ports never listed: remote logins, name service, printing, databases, this service and its
// neighbours, debuggers.
inline constexpr std::array<int, 14> kExcludedPorts = {22,   53,   631,  3306, 5432, 6379, 7317,
                                                       7318, 7319, 8443, 8444, 9222, 9443, 27017};
// At most this many servers are asked whether they speak HTTP, the lowest ports first.
inline constexpr size_t kMostProbed = 16;

// Whether a process name looks like a development server's: lower-cased, "go" exactly, or holding
// one of the usual runtimes' and servers' words.
bool isDevelopmentServer(std::string_view process);
// "*", "0.0.0.0", "[::]" or "::".
bool isWildcard(std::string_view address);
// Whether a dotted address lies in 100.64.0.0/10, where Tailscale gives this machine its address.
bool inTailscaleRange(std::string_view address);

// One listener per port, in ascending port: the first socket read for a port stays, unless a later
// one for it is reachable while the one held is local only.
std::vector<LocalListener> listenersOf(const std::vector<platform::Listeners::Socket>& sockets);
// The listeners worth probing, in order: development servers on ports not excluded, the first
// kMostProbed of them.
std::vector<LocalListener> candidates(const std::vector<LocalListener>& listeners);

}  // namespace sites
}  // namespace tarnwick
