#pragma once
// The loopback HTTP server every caller reaches: a listener on 127.0.0.1 only (never another
// interface, never IPv6) and one HTTPConnection per accepted connection. The handler answers every
// request; when it accepts an upgrade, the 101 answer is written and the connection's WebSocket
// stream handed to the upgrade sink. Stopping the server stops every stream too, and drained()
// returns once they have all finished and the sink has stopped.
//
// The listener and the connections run on a few network threads of the server's own, each a
// serial queue ("dev.mirrow.http"); a connection stays on one of them for its whole life, so its
// reads, answer and write never hop between threads (on loopback a hop costs more than the request
// itself). Handlers are started on that thread and must never block it (see HTTPConnection); the
// services they await run on the executor given here. An upgraded connection's stream keeps its
// strand on the connection's network thread.
//
//   IOPool pool;
//   HTTPServer server(pool.executor(), router, sockets, config.port);
//   uint16_t port = server.start();                     // throws when the port is taken
//   ...
//   server.stop();                                      // stop accepting, cancel every handler,
//                                                       // stop every stream
//   co_await server.drained();                          // every connection and stream has ended,
//                                                       // then the sink's stop()
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "base/Actor.hpp"
#include "base/Date.hpp"
#include "base/WaitGroup.hpp"
#include "server/HTTPConnection.hpp"

namespace tarnwick {

class HTTPServer {
 public:
  struct Options {
    // How long a connection may take to deliver its whole request.
    std::chrono::steady_clock::duration requestDeadline = std::chrono::seconds(15);
    // Threads that run connections; each listens on the port, and each accepted connection stays on
    // the thread that accepted it for its whole life. 0: up to 8, no more than the processors this
    // process may run on (thousands of long polls answered at once, listings).
    size_t networkThreads = 0;
    // Where freed heap pages are given back after large messages (the trim holds the allocator's
    // locks for a while); none: the server's executor.
    std::optional<Executor> trimmer;
  };

  // Creates the listener socket but binds nothing yet, so a port in use fails start(), not this
  // constructor (which throws only when no socket can be had). Port 0 picks a free port.
  HTTPServer(Executor executor, std::shared_ptr<HTTPHandler> handler, std::shared_ptr<UpgradeSink> upgrades,
             uint16_t port, Options options);
  HTTPServer(Executor executor, std::shared_ptr<HTTPHandler> handler, std::shared_ptr<UpgradeSink> upgrades,
             uint16_t port);
  // Stops everything and waits for the connections to end (the executor must still run).
  ~HTTPServer();
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  // Binds and listens; returns the bound port. Throws std::system_error when the address cannot be
  // bound.
  uint16_t start();
  // Closes the listener and stops every open connection (cancelling any running handler and dropping
  // its answer, stopping an upgraded connection's stream). Returns at once; idempotent.
  void stop();
  // After stop(): returns once every connection object has ended, cancelled handlers and stopped
  // streams included (they resume through the executor, which must still run), and then the
  // upgrade sink's stop() has returned.
  asio::awaitable<void> drained();

  // Open connections, for tests and diagnostics.
  size_t connectionCount() const;

 private:
  struct State;
  struct Network;
  // Declared first so that they outlive everything that uses them.
  std::vector<std::unique_ptr<Network>> network_;
  std::shared_ptr<State> state_;
  Executor executor_;
  bool sinkStopped_ = false;
  bool drained_ = false;
};

}  // namespace tarnwick
