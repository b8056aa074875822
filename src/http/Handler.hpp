#pragma once
// What the listener hands its work to. The router answers ordinary requests; the upgrade sink takes
// over a socket after the 101 answer (screen viewer, terminal stream). Both live above this layer
// and are injected into the server when the service is composed.
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <memory>
#include <optional>

#include "http/HTTPRequest.hpp"
#include "http/HTTPResponse.hpp"
#include "http/WebSocket.hpp"

namespace tarnwick {

// What the handler makes of one request: an answer, written as the connection's final message, or an
// accepted upgrade (checked and authenticated), for which the 101 answer is written and the socket
// handed to the upgrade sink.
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
  // The 101 answer has been written; the sink owns the socket from here on. `leftover` holds any
  // bytes the client sent after the request head.
  virtual void accept(asio::ip::tcp::socket socket, websocket::Upgrade upgrade, HTTPRequest request,
                      std::string leftover) = 0;
};

}  // namespace tarnwick
