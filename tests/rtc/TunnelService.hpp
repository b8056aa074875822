#pragma once
// The service composed as `serve` composes it, its owner confirming every pairing, with its tunnel
// listening at a signaling stand-in of its own, in a temporary home; it stops when it goes.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/Json.hpp"
#include "core/Config.hpp"
#include "core/FileSeal.hpp"
#include "platform/Keychain.hpp"
#include "server/Serve.hpp"
#include "support/ConnectStandin.hpp"
#include "support/TempHome.hpp"

namespace tarnwick::test {

inline asio::awaitable<bool> tunnelOwnerSaysYes(std::string) { co_return true; }

struct TunnelSealKey {
  explicit TunnelSealKey(const TempHome& home) {
    FileSeal::setKeyProvider(
        FileSeal::keychainProvider(platform::Keychain::fileStore(home.path() / ".local" / "share" / "tarnwick")));
  }
  ~TunnelSealKey() { FileSeal::setKeyProvider(nullptr); }
};

struct TunnelService {
  TempHome home;
  TunnelSealKey seal{home};
  ConnectStandin standin;
  std::unique_ptr<Composition> service;
  uint16_t port = 0;

  // `prepare` sees the home before the service starts.
  explicit TunnelService(int threads = 4, const std::function<void(TempHome&)>& prepare = {}) {
    if (prepare) prepare(home);
    home.writeFile(".tarnwick/connect.json",
                   json::encode(json::Value{{"signaling", standin.base()}, {"ice", json::Value::array()}}));
    Composition::Options options;
    options.confirmer = tunnelOwnerSaysYes;
    options.port = 0;
    options.threads = threads;
    options.push = false;
    service = std::make_unique<Composition>(home.path(), Config::load(home.path()), options);
    port = service->start();
    service->startTunnel();
  }
};

}  // namespace tarnwick::test
