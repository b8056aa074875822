#pragma once
// One accepted connection carrying exactly one request: read and parsed within the request
// deadline, then either handed to the handler and answered with one complete response, or upgraded
// to a WebSocket whose message stream is handed to the upgrade sink. Every answer is the connection's
// final message. A client that resets the connection while its request is handled stops the
// connection, and so cancels the handler; one that only ends its sending side gets its answer. An
// upgraded connection lasts as long as its stream: stopping the connection stops the stream, and the
// connection ends once the stream has finished.
//
// All state of a connection lives on the server's network thread (the socket's executor, which
// must be single-threaded). The handler and the authentication are started there and must not
// block it: every wait is a co_await (services hop to their own strands), and heavy synchronous
// work hops to the service executor or offload(). The server's map holds a connection, and its
// coroutine holds it until it ends, so a stopped connection is freed as soon as its coroutine sees
// the cancellation.
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/Actor.hpp"
#include "core/Identity.hpp"
#include "http/HTTPParser.hpp"
#include "http/Handler.hpp"
#include "http/MemoryReturn.hpp"
#include "http/WebSocketStream.hpp"

namespace tarnwick {

class HTTPConnection : public std::enable_shared_from_this<HTTPConnection> {
 public:
  // What every connection of one server shares.
  struct Context {
    std::shared_ptr<HTTPHandler> handler;
    std::shared_ptr<UpgradeSink> upgrades;
    std::chrono::steady_clock::duration deadline = std::chrono::seconds(15);
    // Told of every connection's bytes when it ends; none in tests that build a bare context.
    std::shared_ptr<MemoryReturn> memory;
  };

  // Largest single read.
  static constexpr size_t maxRead = 65'536;
  // How long, after its answer, a connection waits for the peer to end while discarding what it
  // still sends.
  static constexpr std::chrono::milliseconds kLinger{2000};

  // `onClose` runs once, on the socket's executor, when the connection ends (an upgraded one: when its
  // stream has finished).
  HTTPConnection(asio::ip::tcp::socket socket, std::shared_ptr<const Context> context, std::function<void()> onClose);
  // Its request and answer are freed by now: a large one asks for the memory back.
  ~HTTPConnection();

  // Arms the deadline and starts reading.
  void start();
  // Closes the connection from any thread: cancels the deadline and any running handler, stops an
  // upgraded connection's stream, writes nothing. Idempotent.
  void stop();

  // Released when the connection object is destroyed, which is after its coroutine and any
  // handler it awaited have ended (the server waits for that before its threads go).
  std::shared_ptr<void> lifetime;

 private:
  struct Received {
    HTTPRequest request;
    // What the client sent after the request (kept for an upgrade).
    std::string leftover;
  };
  // Reads and parses the request within the deadline; none when it was refused or the peer left
  // (the answer, if any, has been sent).
  asio::awaitable<std::optional<Received>> receive();
  asio::awaitable<void> run();
  asio::awaitable<void> serve(HTTPRequest request);
  asio::awaitable<void> switchProtocols(std::unique_ptr<Reply::Switch> accepted);
  // Moves the socket into the stream and hands the stream to the sink.
  void handOver(std::unique_ptr<Reply::Switch> accepted);
  // Writes the answer as the final message, within the deadline (armed again), and closes once the
  // peer has ended, discarding what it still sends (for a short while; with `drain`, until the
  // deadline), so that the answer is not lost to a reset.
  asio::awaitable<void> send(const HTTPResponse& response, bool drain = false);
  // A file body after its header block; false when it could not all be sent (a peer gone, a file
  // that shrank), after which the connection only ends.
  asio::awaitable<bool> sendFile(const HTTPResponse::File& file);
  // The write deadline from now: cuts the connection unless armed again first.
  void armWriteDeadline();
  void stopHere();
  // While the handler runs, the client may hang up: a reset (or an error) stops the connection, which
  // cancels the handler. The client's end of sending only means no more requests: it still gets its
  // answer. Ended before the answer is written.
  void watchForHangUp();
  void armHangUpWatch();
  void armResetWatch();
  void stopWatching();

  asio::ip::tcp::socket socket_;
  std::shared_ptr<const Context> context_;
  std::function<void()> onClose_;
  std::string leftover_;
  // Bytes taken from the socket, to tell whether the peer sent more.
  uint64_t bytesRead_ = 0;
  // Bytes of the answer handed to the socket.
  uint64_t bytesSent_ = 0;
  asio::steady_timer deadline_;
  asio::cancellation_signal cancel_;
  // The upgraded connection's stream, which owns the socket.
  std::shared_ptr<WebSocketStream> stream_;
  bool streamFinished_ = false;
  bool closed_ = false;
  bool watching_ = false;
  bool armed_ = false;  // the watch's wait is started
};

}  // namespace tarnwick
