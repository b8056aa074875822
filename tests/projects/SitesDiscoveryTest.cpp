// Which listening sockets become development servers worth asking, and how one port's sockets
// are told apart.
#include <gtest/gtest.h>

#include "projects/Sites.hpp"

namespace tarnwick {
namespace {

using Socket = platform::Listeners::Socket;

TEST(SitesDiscovery, DevelopmentServersAreKnownByTheirProcessName) {
  struct Case {
    const char* process;
    bool server;
  };
  const Case cases[] = {
      {"node", true},   {"NODE", true},      {"Python3.12", true}, {"go", true},      {"Go", true},
      {"gopls", false}, {"gopher", false},   {"my-server", true},  {"uvicorn", true}, {"next-router-w", true},
      {"caddy", true},  {"postgres", false}, {"redis-se", false},  {"", false},       {"bun", true},
      {"java", true},
  };
  for (const auto& c : cases) EXPECT_EQ(sites::isDevelopmentServer(c.process), c.server) << c.process;
}

TEST(SitesDiscovery, AddressesReachableFromThePhone) {
  struct Case {
    const char* address;
    bool tailscale, wildcard;
  };
  const Case cases[] = {
      {"100.64.0.1", true, false},
      {"100.127.255.255", true, false},
      {"100.63.255.255", false, false},
      {"100.128.0.1", false, false},
      {"192.168.1.20", false, false},
      {"127.0.0.1", false, false},
      {"*", false, true},
      {"0.0.0.0", false, true},
      {"[::]", false, true},
      {"::", false, true},
      {"[::1]", false, false},
      {"100..64.1.1", true, false},
      {"[::ffff:100.64.0.1]", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sites::inTailscaleRange(c.address), c.tailscale) << c.address;
    EXPECT_EQ(sites::isWildcard(c.address), c.wildcard) << c.address;
  }
}

TEST(SitesDiscovery, OnePortIsReachableWhenAnyOfItsSocketsIs) {
  // Either order of a loopback and a wildcard socket gives one reachable listener.
  for (bool wildcardFirst : {false, true}) {
    std::vector<Socket> sockets = {{5173, "127.0.0.1", "node"}, {5173, "*", "vite"}};
    if (wildcardFirst) std::swap(sockets[0], sockets[1]);
    auto found = sites::listenersOf(sockets);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0], (LocalListener{5173, "vite", false, "*"}));
  }
  // Two local sockets: the first read names the port.
  EXPECT_EQ(sites::listenersOf({{3000, "127.0.0.1", "node"}, {3000, "[::1]", "python3"}}),
            (std::vector<LocalListener>{{3000, "node", true, "127.0.0.1"}}));
  // Ascending ports; the Tailscale address is reachable, a LAN address is not; port 0 is no port.
  EXPECT_EQ(sites::listenersOf({{8080, "100.101.1.2", "ruby"}, {4000, "192.168.1.20", "php"}, {0, "*", "node"}}),
            (std::vector<LocalListener>{{4000, "php", true, "192.168.1.20"}, {8080, "ruby", false, "100.101.1.2"}}));
}

TEST(SitesDiscovery, OnlyTheSixteenLowestDevelopmentServersOnOrdinaryPortsAreAsked) {
  std::vector<LocalListener> listeners = {
      {22, "node", false, "*"},             // excluded port, whatever the name
      {5432, "python", false, "*"},         // excluded
      {7317, "server", true, "127.0.0.1"},  // this service's own port
      {8000, "postgres", false, "*"},       // not a development server
  };
  for (int port = 9000; port < 9020; ++port) listeners.push_back({port, "node", true, "127.0.0.1"});
  auto asked = sites::candidates(listeners);
  ASSERT_EQ(asked.size(), 16u);
  EXPECT_EQ(asked.front().port, 9000);
  EXPECT_EQ(asked.back().port, 9015);
}

}  // namespace
}  // namespace tarnwick
