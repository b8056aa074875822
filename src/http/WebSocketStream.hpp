#pragma once
// The server side of a WebSocket (RFC 6455) as a MessageStream, over the TCP socket of an upgraded
// HTTP connection whose 101 answer has been written. Frames follow WebSocketFrames: every message
// leaves as one unmasked frame; the peer's frames are read with the upgrade's profile (lenient for the
// live screen, strict for a phone terminal).
//
// - Reading: at most 64 KiB per read, the bytes that came with the upgrade request first. Reading
//   pauses while the messages not yet taken by receive() hold maxUnread bytes or more.
// - Pings are answered with a pong carrying the same payload (a pong still waiting to leave takes the
//   newest payload instead of queueing another); pongs are ignored.
// - The peer's close: the screen profile answers with a close frame without status, then drops the
//   connection; the terminal profile drops it at once. Either way receive() ends with closedByPeer.
// - A protocol error, a frame or message over the limit, a failed read or write: the connection is
//   dropped without a close frame.
// - post(): queued without waiting; a peer that lets posted frames pile up past maxPending, or does
//   not take a write within writeDeadline, is dropped (tooSlow).
// - close(): our close frame follows the queued messages; messages that arrive after it are dropped;
//   the connection is dropped when the peer's close answers, the peer goes away, or closeWait passes.
//
// The state lives on the stream's strand, made over the socket's executor (an upgraded connection
// stays on its network thread).
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <span>
#include <string>

#include "base/Actor.hpp"
#include "http/MessageStream.hpp"
#include "http/WebSocketFrames.hpp"

namespace tarnwick {

class WebSocketStream final : public MessageStream, public Actor, public std::enable_shared_from_this<WebSocketStream> {
 public:
  struct Options {
    websocket::Profile profile = websocket::Profile::screen;
    // While this many bytes of queued messages are unsent, a new send waits its turn.
    size_t maxUnsent = 1 << 20;
    // While this many bytes of received messages wait for receive(), reading pauses.
    size_t maxUnread = 1 << 20;
    // How long a closing stream waits for the peer's answer and for its last frames to leave.
    std::chrono::steady_clock::duration closeWait = std::chrono::seconds(5);
    // A write the peer has not taken within this time drops the connection (tooSlow); none: no limit.
    std::optional<std::chrono::steady_clock::duration> writeDeadline;
    // Bytes of queued and waiting messages past which a post() drops the connection (tooSlow).
    size_t maxPending = 8 << 20;
  };

  // Largest single read.
  static constexpr size_t kMaxRead = 65'536;

  // Takes over the socket (the 101 answer written) and starts reading, `leftover` (what the client
  // sent after the upgrade request) first.
  static std::shared_ptr<WebSocketStream> start(asio::ip::tcp::socket socket, std::string leftover, Options options);

  using MessageStream::close;
  asio::awaitable<void> send(Message message) override;
  void post(Message message) override;
  asio::awaitable<Received> receive() override;
  asio::awaitable<void> close(std::optional<uint16_t> code, std::string reason) override;
  void stop() override;
  asio::awaitable<void> finished() override;

 private:
  WebSocketStream(asio::ip::tcp::socket socket, std::string leftover, Options options);

  // A send's message on its way: waiting for room, queued, then written or failed.
  struct Ticket {
    explicit Ticket(const Strand& strand) : wake(strand, asio::steady_timer::time_point::max()) {}
    asio::steady_timer wake;
    bool queued = false;
    bool done = false;
    std::optional<End> failed;
  };
  struct Outgoing {
    std::string head;
    std::string payload;
    // The send awaiting it; none for the stream's own frames (pong, close).
    std::shared_ptr<Ticket> ticket;
    bool pong = false;
    size_t size() const { return head.size() + payload.size(); }
  };

  static asio::awaitable<void> readLoop(std::shared_ptr<WebSocketStream> self);
  static asio::awaitable<void> writeLoop(std::shared_ptr<WebSocketStream> self);
  asio::awaitable<void> sendHere(Message message);
  asio::awaitable<Received> receiveHere();
  asio::awaitable<void> closeHere(std::optional<uint16_t> code, std::string reason);
  asio::awaitable<void> finishedHere();

  // Acts on the frames the bytes complete.
  // The bytes are the read buffer's: the reader unmasks them in place.
  void take(std::span<char> bytes);
  void peerClosed(std::string_view payload);
  void queue(Outgoing outgoing);
  void queuePong(std::string payload);
  void queueClose(std::string payload);
  // Moves waiting sends into the queue while there is room.
  void admit();
  void kickWriter();
  // Records the end (the first one counts) and wakes the receivers.
  void endWith(End end);
  // Drops the connection once the queued frames have left (or closeWait has passed).
  void closeAfterFlush();
  // Drops the connection now, failing every send not yet written.
  void closeSocket();
  void armCloseTimer();
  void stopHere();
  void finishIfDone();
  void fail(const std::shared_ptr<Ticket>& ticket);
  void postHere(Message message);
  void armWriteTimer();

  asio::ip::tcp::socket socket_;
  Options options_;
  websocket::FrameReader reader_;
  std::string leftover_;

  std::deque<Message> inbound_;
  size_t unread_ = 0;
  // Receivers wait on it; cancelled when a message or the end arrives.
  asio::steady_timer inboundReady_;
  // The reader waits on it while too much is unread; cancelled when receive() takes a message.
  asio::steady_timer roomToRead_;

  std::deque<Outgoing> outbox_;
  // Frames at the front of outbox_ being written now.
  size_t inFlight_ = 0;
  size_t unsent_ = 0;
  // Sends waiting for room, in the order they came.
  std::deque<Outgoing> waiting_;
  size_t waitingBytes_ = 0;

  std::optional<End> end_;
  // Our close frame is queued; nothing more is sent after it.
  bool closeQueued_ = false;
  // close() was called and the peer's answer is awaited.
  bool awaitingPeer_ = false;
  bool closeAfterFlush_ = false;
  bool socketClosed_ = false;
  bool reading_ = false;
  bool writing_ = false;
  bool finished_ = false;
  asio::steady_timer closeTimer_;
  bool closeTimerArmed_ = false;
  asio::steady_timer finishedTimer_;
  // Cuts a write the peer does not take within writeDeadline.
  asio::steady_timer writeTimer_;
};

}  // namespace tarnwick
