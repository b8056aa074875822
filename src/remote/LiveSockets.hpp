#pragma once
// The upgrade sink of the HTTP server: each accepted "/v1/screen/live" stream becomes a ScreenSocket,
// each /v1/terminals/{id}/live stream a TerminalSocket from the upgrade's "after".
// A stream stays on its connection's network thread; the sockets write to it from any thread, each
// message whole and in order (a peer that lets 8 MiB pile up, or takes no write for the connection's
// deadline, is dropped). Without terminals, terminal streams are closed.
//
// stop() stops every socket and returns once drained(): no socket task runs any more.
#include <asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "base/WaitGroup.hpp"
#include "http/Handler.hpp"
#include "remote/ScreenSocket.hpp"
#include "remote/TerminalSocket.hpp"

namespace tarnwick::remote {

class LiveSockets final : public UpgradeSink, public std::enable_shared_from_this<LiveSockets> {
 public:
  explicit LiveSockets(ScreenSocket::Services services, std::shared_ptr<Terminals> terminals = nullptr);

  void accept(std::shared_ptr<MessageStream> stream, websocket::Upgrade upgrade, HTTPRequest request) override;
  asio::awaitable<void> stop() override;
  // Returns once no socket task runs.
  asio::awaitable<void> drained();

  // Sockets open now (for tests).
  size_t open() const;

 private:
  void acceptTerminal(std::shared_ptr<MessageStream> stream, websocket::Upgrade upgrade);
  std::function<void()> forget(uint64_t id);

  ScreenSocket::Services services_;
  std::shared_ptr<Terminals> terminals_;
  std::shared_ptr<WaitGroup> tasks_;
  mutable std::mutex mu_;
  std::map<uint64_t, std::shared_ptr<ScreenSocket>> sockets_;
  std::map<uint64_t, std::shared_ptr<TerminalSocket>> terminalSockets_;
  uint64_t next_ = 0;
  bool stopped_ = false;
};

}  // namespace tarnwick::remote
