#include "http/WebSocketStream.hpp"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <vector>

namespace tarnwick {

namespace {

using websocket::frameHead;
namespace opcode = websocket::opcode;

// The reason a close frame carries is cut to what fits its 125 bytes with the status code.
constexpr size_t kMaxCloseReason = 123;
// Frames handed to one gathered write.
constexpr size_t kMaxGather = 64;

}  // namespace

std::shared_ptr<WebSocketStream> WebSocketStream::start(asio::ip::tcp::socket socket, std::string leftover,
                                                        Options options) {
  std::shared_ptr<WebSocketStream> stream(new WebSocketStream(std::move(socket), std::move(leftover), options));
  stream->reading_ = true;
  asio::co_spawn(stream->strand(), readLoop(stream), asio::detached);
  return stream;
}

WebSocketStream::WebSocketStream(asio::ip::tcp::socket socket, std::string leftover, Options options)
    : Actor(socket.get_executor()),
      socket_(std::move(socket)),
      options_(options),
      reader_(options.profile),
      leftover_(std::move(leftover)),
      inboundReady_(strand(), asio::steady_timer::time_point::max()),
      roomToRead_(strand(), asio::steady_timer::time_point::max()),
      closeTimer_(strand()),
      finishedTimer_(strand(), asio::steady_timer::time_point::max()),
      writeTimer_(strand()) {}

asio::awaitable<void> WebSocketStream::send(Message message) { return onStrand(sendHere(std::move(message))); }

void WebSocketStream::post(Message message) {
  asio::dispatch(strand(),
                 [self = shared_from_this(), m = std::move(message)]() mutable { self->postHere(std::move(m)); });
}

void WebSocketStream::postHere(Message message) {
  if (end_ || closeQueued_ || socketClosed_) return;
  uint8_t op = message.kind == Kind::text ? opcode::text : opcode::binary;
  Outgoing out{frameHead(op, message.data.size()), std::move(message.data), nullptr, false};
  if (unsent_ + waitingBytes_ + out.size() > options_.maxPending) {
    endWith(End{EndReason::tooSlow, std::nullopt, {}});
    closeSocket();
    return;
  }
  // Behind the sends already waiting for room, so the order holds.
  if (waiting_.empty()) {
    queue(std::move(out));
  } else {
    waitingBytes_ += out.size();
    waiting_.push_back(std::move(out));
  }
}

asio::awaitable<MessageStream::Received> WebSocketStream::receive() { return onStrand(receiveHere()); }

asio::awaitable<void> WebSocketStream::close(std::optional<uint16_t> code, std::string reason) {
  return onStrand(closeHere(code, std::move(reason)));
}

void WebSocketStream::stop() {
  asio::dispatch(strand(), [self = shared_from_this()] { self->stopHere(); });
}

asio::awaitable<void> WebSocketStream::finished() { return onStrand(finishedHere()); }

asio::awaitable<void> WebSocketStream::readLoop(std::shared_ptr<WebSocketStream> self) {
  WebSocketStream& s = *self;
  try {
    if (!s.leftover_.empty()) {
      std::string first = std::exchange(s.leftover_, {});
      s.take(first);
    }
    std::unique_ptr<char[]> chunk(new char[kMaxRead]);
    // Once the stream has ended nothing more is read, except the peer's answer to our close.
    while (!s.socketClosed_ && (!s.end_ || s.awaitingPeer_)) {
      std::error_code ec;
      auto token = asio::redirect_error(asio::use_awaitable, ec);
      if (s.unread_ >= s.options_.maxUnread && !s.closeQueued_) {
        co_await s.roomToRead_.async_wait(token);
        continue;
      }
      size_t n = co_await s.socket_.async_read_some(asio::buffer(chunk.get(), kMaxRead), token);
      if (s.socketClosed_) break;
      if (n > 0) s.take(std::span<char>(chunk.get(), n));
      if (ec && !s.socketClosed_) {
        s.endWith(End{EndReason::connectionLost, std::nullopt, {}});
        s.closeSocket();
      }
    }
  } catch (...) {  // expected: a failed read ends the stream as a lost connection
    s.endWith(End{EndReason::connectionLost, std::nullopt, {}});
    s.closeSocket();
  }
  s.reading_ = false;
  s.finishIfDone();
}

void WebSocketStream::take(std::span<char> bytes) {
  // The payloads are views into the reader, good until its next read: what is kept is copied.
  auto decoded = reader_.read(bytes);
  for (const auto& frame : decoded.frames) {
    // After the end nothing more is acted on, but the answer to our own close.
    if (socketClosed_ || (end_ && !awaitingPeer_)) return;
    switch (frame.opcode) {
      case opcode::text:
      case opcode::binary:
        // Messages that arrive after our close are dropped.
        if (end_) break;
        unread_ += frame.payload().size();
        inbound_.push_back(
            Message{frame.opcode == opcode::text ? Kind::text : Kind::binary, std::string(frame.payload())});
        inboundReady_.cancel();
        break;
      case opcode::ping:
        if (!closeQueued_) queuePong(std::string(frame.payload()));
        break;
      case opcode::close:
        peerClosed(frame.payload());
        return;
      default:  // a pong
        break;
    }
  }
  if (decoded.fault == websocket::FrameReader::Fault::none || socketClosed_) return;
  // No close frame: the connection is simply dropped.
  endWith(End{decoded.fault == websocket::FrameReader::Fault::tooLarge ? EndReason::tooLarge : EndReason::protocolError,
              std::nullopt,
              {}});
  closeSocket();
}

void WebSocketStream::peerClosed(std::string_view payload) {
  if (awaitingPeer_) {
    // The answer to our close: the handshake is complete.
    awaitingPeer_ = false;
    closeAfterFlush();
    return;
  }
  End end{EndReason::closedByPeer, std::nullopt, {}};
  if (payload.size() >= 2) {
    end.code =
        static_cast<uint16_t>((static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]));
    end.text = payload.substr(2);
  }
  endWith(std::move(end));
  if (options_.profile == websocket::Profile::screen) {
    // Answered with a close frame without status, then dropped.
    queueClose(std::string());
    closeAfterFlush();
  } else {
    closeSocket();
  }
}

asio::awaitable<void> WebSocketStream::sendHere(Message message) {
  if (end_ || closeQueued_ || socketClosed_) throw Ended(end_.value_or(End{EndReason::closed, std::nullopt, {}}));
  auto ticket = std::make_shared<Ticket>(strand());
  uint8_t op = message.kind == Kind::text ? opcode::text : opcode::binary;
  Outgoing out{frameHead(op, message.data.size()), std::move(message.data), ticket, false};
  // Behind any send already waiting, so messages leave in the order their sends came.
  if (waiting_.empty() && unsent_ < options_.maxUnsent) {
    ticket->queued = true;
    queue(std::move(out));
  } else {
    waitingBytes_ += out.size();
    waiting_.push_back(std::move(out));
  }
  while (!ticket->done && !ticket->failed) {
    std::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    co_await ticket->wake.async_wait(token);
    if (ticket->done || ticket->failed) break;
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() == asio::cancellation_type::none) continue;
    if (!ticket->queued) {
      // Not yet queued: it never leaves, and whoever waits behind it may go first.
      auto at = std::find_if(waiting_.begin(), waiting_.end(), [&](const Outgoing& o) { return o.ticket == ticket; });
      if (at != waiting_.end()) {
        waitingBytes_ -= at->size();
        waiting_.erase(at);
      }
      admit();
    }
    throw Cancelled();
  }
  if (ticket->failed) throw Ended(*ticket->failed);
}

asio::awaitable<MessageStream::Received> WebSocketStream::receiveHere() {
  for (;;) {
    if (!inbound_.empty()) {
      Received next = std::move(inbound_.front());
      inbound_.pop_front();
      unread_ -= std::get<Message>(next).data.size();
      roomToRead_.cancel();
      co_return next;
    }
    if (end_) {
      Received last = *end_;
      co_return last;
    }
    std::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    co_await inboundReady_.async_wait(token);
    if (!inbound_.empty() || end_) continue;
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) throw Cancelled();
  }
}

asio::awaitable<void> WebSocketStream::closeHere(std::optional<uint16_t> code, std::string reason) {
  if (!socketClosed_ && !end_ && !closeQueued_) {
    std::string payload;
    if (code) {
      if (reason.size() > kMaxCloseReason) reason.resize(kMaxCloseReason);
      payload.push_back(static_cast<char>(*code >> 8));
      payload.push_back(static_cast<char>(*code & 0xff));
      payload += reason;
    }
    endWith(End{EndReason::closed, code, code ? reason : std::string()});
    awaitingPeer_ = true;
    queueClose(std::move(payload));
    // Whatever arrives from here on is dropped, so the reader need not pause for receive().
    roomToRead_.cancel();
    armCloseTimer();
  }
  co_await finishedHere();
}

asio::awaitable<void> WebSocketStream::finishedHere() {
  // Not cancellable: the end always comes, soon after stop().
  while (!finished_) {
    std::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    co_await finishedTimer_.async_wait(token);
  }
}

void WebSocketStream::queue(Outgoing outgoing) {
  unsent_ += outgoing.size();
  outbox_.push_back(std::move(outgoing));
  kickWriter();
}

void WebSocketStream::queuePong(std::string payload) {
  // One pong waiting to leave answers every ping before it (RFC 6455 5.5.3): the newest payload wins.
  for (size_t i = inFlight_; i < outbox_.size(); ++i) {
    Outgoing& waiting = outbox_[i];
    if (!waiting.pong) continue;
    unsent_ -= waiting.size();
    waiting.head = frameHead(opcode::pong, payload.size());
    waiting.payload = std::move(payload);
    unsent_ += waiting.size();
    return;
  }
  queue(Outgoing{frameHead(opcode::pong, payload.size()), std::move(payload), nullptr, true});
}

void WebSocketStream::queueClose(std::string payload) {
  closeQueued_ = true;
  // Sends still waiting for room never leave.
  for (auto& w : waiting_) fail(w.ticket);
  waiting_.clear();
  waitingBytes_ = 0;
  queue(Outgoing{frameHead(opcode::close, payload.size()), std::move(payload), nullptr, false});
}

void WebSocketStream::admit() {
  while (!waiting_.empty() && unsent_ < options_.maxUnsent && !socketClosed_) {
    Outgoing next = std::move(waiting_.front());
    waiting_.pop_front();
    waitingBytes_ -= next.size();
    if (next.ticket) next.ticket->queued = true;
    queue(std::move(next));
  }
}

void WebSocketStream::kickWriter() {
  if (writing_ || socketClosed_ || outbox_.empty()) return;
  writing_ = true;
  asio::co_spawn(strand(), writeLoop(shared_from_this()), asio::detached);
}

asio::awaitable<void> WebSocketStream::writeLoop(std::shared_ptr<WebSocketStream> self) {
  WebSocketStream& s = *self;
  try {
    while (!s.outbox_.empty() && !s.socketClosed_) {
      size_t count = std::min(s.outbox_.size(), kMaxGather);
      std::vector<asio::const_buffer> buffers;
      buffers.reserve(2 * count);
      for (size_t i = 0; i < count; ++i) {
        buffers.push_back(asio::buffer(s.outbox_[i].head));
        if (!s.outbox_[i].payload.empty()) buffers.push_back(asio::buffer(s.outbox_[i].payload));
      }
      s.inFlight_ = count;
      s.armWriteTimer();
      std::error_code ec;
      // All of it in each call the socket takes (asio's own rule hands the kernel 64 KiB at a time).
      auto whole = [](const std::error_code& e, size_t) -> size_t { return e ? 0 : size_t{1} << 30; };
      co_await asio::async_write(s.socket_, buffers, whole, asio::redirect_error(asio::use_awaitable, ec));
      s.inFlight_ = 0;
      s.writeTimer_.cancel();
      if (!ec && s.socketClosed_) ec = asio::error::operation_aborted;
      if (ec) s.endWith(End{EndReason::connectionLost, std::nullopt, {}});
      for (size_t i = 0; i < count; ++i) {
        Outgoing& sent = s.outbox_.front();
        s.unsent_ -= sent.size();
        if (sent.ticket) {
          if (ec) {
            s.fail(sent.ticket);
          } else {
            sent.ticket->done = true;
            sent.ticket->wake.cancel();
          }
        }
        s.outbox_.pop_front();
      }
      if (ec) {
        s.closeSocket();
        break;
      }
      s.admit();
    }
  } catch (...) {  // expected: a failed write ends the stream as a lost connection
    s.endWith(End{EndReason::connectionLost, std::nullopt, {}});
    s.closeSocket();
  }
  s.writing_ = false;
  if (s.closeAfterFlush_ && s.outbox_.empty()) s.closeSocket();
  s.finishIfDone();
}

void WebSocketStream::endWith(End end) {
  if (end_) return;
  end_ = std::move(end);
  inboundReady_.cancel();
}

void WebSocketStream::closeAfterFlush() {
  closeAfterFlush_ = true;
  armCloseTimer();
  if (!writing_ && outbox_.empty()) closeSocket();
}

void WebSocketStream::armCloseTimer() {
  if (closeTimerArmed_ || socketClosed_) return;
  closeTimerArmed_ = true;
  closeTimer_.expires_after(options_.closeWait);
  closeTimer_.async_wait([self = shared_from_this()](std::error_code ec) {
    if (!ec) self->closeSocket();
  });
}

void WebSocketStream::closeSocket() {
  if (socketClosed_) return;
  socketClosed_ = true;
  endWith(End{EndReason::connectionLost, std::nullopt, {}});
  std::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  socket_.close(ec);
  closeTimer_.cancel();
  roomToRead_.cancel();
  inboundReady_.cancel();
  for (auto& o : outbox_)
    if (o.ticket) fail(o.ticket);
  // The frames being written stay until their write returns: it still points at them.
  while (outbox_.size() > inFlight_) {
    unsent_ -= outbox_.back().size();
    outbox_.pop_back();
  }
  for (auto& w : waiting_) fail(w.ticket);
  waiting_.clear();
  waitingBytes_ = 0;
  writeTimer_.cancel();
  finishIfDone();
}

void WebSocketStream::armWriteTimer() {
  if (!options_.writeDeadline) return;
  writeTimer_.expires_after(*options_.writeDeadline);
  writeTimer_.async_wait([self = shared_from_this()](std::error_code ec) {
    if (ec || self->inFlight_ == 0) return;
    self->endWith(End{EndReason::tooSlow, std::nullopt, {}});
    self->closeSocket();
  });
}

void WebSocketStream::fail(const std::shared_ptr<Ticket>& ticket) {
  if (!ticket || ticket->done || ticket->failed) return;
  ticket->failed = end_.value_or(End{EndReason::connectionLost, std::nullopt, {}});
  ticket->wake.cancel();
}

void WebSocketStream::stopHere() {
  inbound_.clear();
  unread_ = 0;
  endWith(End{EndReason::stopped, std::nullopt, {}});
  closeSocket();
}

void WebSocketStream::finishIfDone() {
  if (finished_ || !socketClosed_ || reading_ || writing_) return;
  finished_ = true;
  finishedTimer_.cancel();
}

}  // namespace tarnwick
