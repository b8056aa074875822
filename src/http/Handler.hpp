#pragma once
// What the listener hands its work to. The router answers ordinary requests; the upgrade sink takes
// the message stream of an upgraded connection after the 101 answer (screen viewer, terminal
// stream). Both live above this layer and are injected into the server when the service is composed.
#include <asio/awaitable.hpp>
#include <memory>
#include <optional>

#include "http/HTTPRequest.hpp"
#include "http/HTTPResponse.hpp"
#include "http/MessageStream.hpp"
#include "http/WebSocket.hpp"

namespace tarnwick {

// What the handler makes of one request: an answer, written as the connection's final message, or an
// accepted upgrade (checked and authenticated), for which the 101 answer is written and the
// connection's message stream handed to the upgrade sink.
struct Reply {
  // An accepted upgrade and its request, handed on to the sink. Behind a pointer: a reply waits in
  // the frame of every long poll, and upgrades are rare.
  struct Switch {
    websocket::Upgrade upgrade;
    HTTPRequest request;
  };
  HTTPResponse response;
  std::unique_ptr<Switch> upgrade;

  static Reply answer(HTTPResponse response) { return Reply{std::move(response), nullptr}; }
  static Reply upgradeTo(websocket::Upgrade upgrade, HTTPRequest request) {
    return Reply{HTTPResponse(), std::make_unique<Switch>(Switch{std::move(upgrade), std::move(request)})};
  }
};

class HTTPHandler {
 public:
  virtual ~HTTPHandler() = default;
  // Never throws for a request's own faults: every failure becomes a response. Throws Cancelled
  // when the answer should be dropped.
  virtual asio::awaitable<Reply> handle(HTTPRequest request) = 0;
};

class UpgradeSink {
 public:
  virtual ~UpgradeSink() = default;
  // The 101 answer has been written and the stream reads the peer's frames (with the reader of the
  // upgrade's kind, the bytes sent after the request head first). Called on the connection's network
  // thread, which it must not block. The server owns the stream's end: it stops the stream when the
  // server stops, and keeps the connection until the stream has finished.
  virtual void accept(std::shared_ptr<MessageStream> stream, websocket::Upgrade upgrade, HTTPRequest request) = 0;
  // Called once when the server has stopped, after every stream it handed over has finished: ends the
  // sink's own work over the streams and returns when it has ended. By then the sink holds no stream:
  // the streams live on the server's network threads, which end next.
  virtual asio::awaitable<void> stop() = 0;
};

}  // namespace tarnwick
