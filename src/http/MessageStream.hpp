#pragma once
// A two-way stream of whole messages, text or binary, with a peer: what the live screen and phone
// terminal sockets are built on, whatever carries it (a WebSocket over an upgraded HTTP connection
// here; the tunnel's data channels later).
//
// Every operation may be called from any thread; each runs on the stream's own strand and resumes
// its caller on the caller's executor.
//
//   for (;;) {
//     auto received = co_await stream->receive();
//     auto* message = std::get_if<MessageStream::Message>(&received);
//     if (!message) break;                             // the end, with its reason
//     co_await stream->send(std::move(*message));      // waits while the peer is slow
//   }
//
// Sending: messages leave in the order their sends reach the stream, each whole. A send returns once
// its message has been written to the connection, and throws Ended when the stream ended before
// that. Back-pressure: while the queued messages not yet written reach the implementation's bound
// (WebSocketStream: 1 MiB), a new send waits its turn before its message joins the queue.
//
// Ending: close() ends the stream from this side with the closing handshake; stop() ends it at once
// (cancelling every waiting receive and send); the peer may close, break the framing rules or go
// away. Whatever ends it, receive() hands out the messages that arrived before the end (unless
// stopped) and then the end with its reason, again on every later call.
#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>

namespace tarnwick {

class MessageStream {
 public:
  enum class Kind : uint8_t { text, binary };
  struct Message {
    Kind kind = Kind::text;
    std::string data;

    static Message text(std::string data) { return Message{Kind::text, std::move(data)}; }
    static Message binary(std::string data) { return Message{Kind::binary, std::move(data)}; }
    friend bool operator==(const Message&, const Message&) = default;
  };

  enum class EndReason : uint8_t {
    // The peer closed the stream (its close frame).
    closedByPeer,
    // close() on this side.
    closed,
    // stop() on this side.
    stopped,
    // The peer broke the framing rules.
    protocolError,
    // A frame or message from the peer over the reader's limit.
    tooLarge,
    // The connection ended or failed without a close (the peer went away, a write failed).
    connectionLost,
    // The peer took too long over a write, or let too many posted messages pile up.
    tooSlow,
  };
  struct End {
    EndReason reason = EndReason::stopped;
    // The status code and reason text of the close that ended the stream, when it carried one.
    std::optional<uint16_t> code;
    std::string text;

    friend bool operator==(const End&, const End&) = default;
  };

  using Received = std::variant<Message, End>;

  // Thrown by send() when the stream has ended or is closing before the message could be written.
  struct Ended : std::runtime_error {
    explicit Ended(End why) : std::runtime_error("the message stream has ended"), end(std::move(why)) {}
    End end;
  };

  virtual ~MessageStream() = default;

  // Sends one message, written whole, and returns once it has been written (see above). A send whose
  // caller is cancelled throws Cancelled; its message may still go out whole once it is queued.
  virtual asio::awaitable<void> send(Message message) = 0;
  // Queues one message without waiting, from any thread: it leaves whole, after every message sent
  // or posted before it reached the stream. Never blocks the caller: a peer that lets posted
  // messages pile up past the implementation's bound (WebSocketStream: maxPending) ends the stream
  // with tooSlow. After the end the message is dropped.
  virtual void post(Message message) = 0;
  // The next message, or the end. Throws Cancelled when its caller is cancelled while it waits.
  virtual asio::awaitable<Received> receive() = 0;
  // Ends the stream from this side: the messages already queued go first, then the close (with the
  // status code and reason when a code is given, else with no status), and the stream waits a while
  // for the peer's answering close before it drops the connection. Returns once the stream has
  // finished. Later sends throw Ended; receive() returns the end once the earlier messages are taken.
  virtual asio::awaitable<void> close(std::optional<uint16_t> code, std::string reason) = 0;
  asio::awaitable<void> close() { return close(std::nullopt, std::string()); }
  // Ends the stream at once, without a close: drops the connection and the messages not yet received,
  // wakes every waiting receive (with the end) and send (with Ended). Returns at once; idempotent.
  virtual void stop() = 0;
  // Returns once the stream has ended and let its connection go, with all of its own work done. Not
  // cancellable: after stop() it comes soon.
  virtual asio::awaitable<void> finished() = 0;
};

}  // namespace tarnwick
