#include "server/HTTPConnection.hpp"

#include <poll.h>
#include <sys/sendfile.h>

#include <algorithm>
#include <array>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <chrono>

#include "base/Caught.hpp"
#include "base/Errors.hpp"
#include "core/ServiceError.hpp"
#include "server/SocketSettled.hpp"

namespace tarnwick {

namespace {

HTTPResponse internalError() {
  return HTTPResponse::json(500, std::map<std::string, std::string>{{"error", "internal_error"}});
}

// The bytes after the request head and its body, which a client may have sent along with an
// upgrade request.
std::string leftoverAfter(const std::string& buffer, const HTTPRequest& request) {
  auto end = buffer.find("\r\n\r\n");
  if (end == std::string::npos) return {};
  size_t at = end + 4 + request.body.size();
  return at < buffer.size() ? buffer.substr(at) : std::string();
}

}  // namespace

HTTPConnection::HTTPConnection(asio::ip::tcp::socket socket, std::shared_ptr<const Context> context,
                               std::function<void()> onClose)
    : socket_(std::move(socket)),
      context_(std::move(context)),
      onClose_(std::move(onClose)),
      deadline_(socket_.get_executor()) {}

HTTPConnection::~HTTPConnection() {
  if (context_ && context_->memory) context_->memory->noted(bytesRead_, bytesSent_);
}

void HTTPConnection::start() {
  auto self = shared_from_this();
  asio::dispatch(socket_.get_executor(), [self] {
    self->deadline_.expires_after(self->context_->deadline);
    self->deadline_.async_wait([weak = std::weak_ptr<HTTPConnection>(self)](std::error_code ec) {
      if (ec) return;
      if (auto c = weak.lock()) c->stopHere();
    });
    asio::co_spawn(self->socket_.get_executor(), self->run(),
                   asio::bind_cancellation_slot(self->cancel_.slot(), [self](std::exception_ptr) {}));
  });
}

void HTTPConnection::stop() {
  asio::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->stopHere(); });
}

void HTTPConnection::stopHere() {
  if (!closed_) {
    closed_ = true;
    deadline_.cancel();
    cancel_.emit(asio::cancellation_type::terminal);
    std::error_code ec;
    socket_.close(ec);
    if (stream_) stream_->stop();
  }
  // An upgraded connection is done only once its stream has finished (run() calls this again then).
  if (stream_ && !streamFinished_) return;
  if (onClose_) std::exchange(onClose_, {})();
}

asio::awaitable<std::optional<HTTPConnection::Received>> HTTPConnection::receive() {
  // The read buffer and the parser live in this frame only, so a long poll holds neither once its
  // request has been parsed. Most requests fit the small buffer; a larger one (a body) is read in
  // pieces of up to maxRead, whose buffer is taken only then.
  HTTPParser parser;
  std::array<char, 1024> small;
  std::unique_ptr<char[]> large;
  for (;;) {
    // Never hold more than the parser accepts plus the one byte that makes it refuse.
    size_t room =
        std::min(maxRead, HTTPParser::maxBuffer + 1 - std::min(parser.buffer().size(), HTTPParser::maxBuffer));
    if (!parser.buffer().empty() && !large) large = std::make_unique<char[]>(maxRead);
    char* chunk = large ? large.get() : small.data();
    if (!large) room = std::min(room, small.size());
    std::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    size_t n = co_await socket_.async_read_some(asio::buffer(chunk, room), token);
    if (closed_) co_return std::nullopt;
    bytesRead_ += n;
    std::optional<HTTPRequest> request;
    bool refused = false;
    try {
      request = parser.feed(std::string_view(chunk, n));
    } catch (const ServiceError&) {
      refused = true;
    }
    if (refused) {
      co_await send(HTTPResponse::error(ServiceError::badRequest()), true);
      co_return std::nullopt;
    }
    if (request) {
      std::string leftover = leftoverAfter(parser.buffer(), *request);
      Received received{std::move(*request), std::move(leftover)};
      co_return received;
    }
    // The peer finished or failed before a whole request arrived.
    if (ec) {
      co_await send(HTTPResponse::error(ServiceError::badRequest()));
      co_return std::nullopt;
    }
  }
}

asio::awaitable<void> HTTPConnection::run() {
  try {
    auto received = co_await receive();
    if (received) {
      // The deadline limits the reading of the request and, armed again, the writing of the answer.
      deadline_.cancel();
      leftover_ = std::move(received->leftover);
      co_await serve(std::move(received->request));
    }
  } catch (...) {  // expected: cancelled or failed: nothing more is written
  }
  if (stream_) {
    // An upgraded connection lasts as long as its stream (stopping the connection stops the stream),
    // so the server's map holds it, and whoever awaits it awaits the stream.
    try {
      auto ending = stream_->finished();
      co_await std::move(ending);
    } catch (...) {  // expected: only the stream's end is awaited here
    }
    streamFinished_ = true;
  }
  stopHere();
}

asio::awaitable<void> HTTPConnection::serve(HTTPRequest request) {
  Reply reply;
  watchForHangUp();
  try {
    auto handling = context_->handler->handle(std::move(request));
    reply = co_await std::move(handling);
  } catch (const Cancelled&) {
    co_return;
  } catch (...) {  // expected: answered 500
    if (closed_) co_return;
    reply = Reply::answer(internalError());
  }
  if (closed_) co_return;
  stopWatching();
  if (reply.upgrade) {
    co_await switchProtocols(std::move(reply.upgrade));
    co_return;
  }
  co_await send(reply.response);
}

void HTTPConnection::watchForHangUp() {
  watching_ = true;
  // Armed only if the handler still runs once this thread comes round to it: most answers are ready
  // at once, and arming the watch costs a system call.
  asio::post(socket_.get_executor(), [self = shared_from_this()] {
    if (self->watching_ && !self->closed_) self->armHangUpWatch();
  });
}

void HTTPConnection::armHangUpWatch() {
  armed_ = true;
  socket_.async_wait(asio::socket_base::wait_read, [self = shared_from_this()](std::error_code ec) {
    if (ec || !self->watching_ || self->closed_) return;
    // Look without taking: bytes after the request (a pipelined request, early WebSocket frames) stay
    // where they are, and the watch ends there.
    char c;
    std::error_code peek;
    self->socket_.non_blocking(true, peek);
    size_t n = self->socket_.receive(asio::buffer(&c, 1), asio::socket_base::message_peek, peek);
    std::error_code ignored;
    self->socket_.non_blocking(false, ignored);
    if (peek == asio::error::would_block || peek == asio::error::try_again || peek == asio::error::interrupted) {
      self->armHangUpWatch();
      return;
    }
    if (!peek && n > 0) {
      self->watching_ = false;
      return;
    }
    if (peek == asio::error::eof) {
      // The end of what the client sends (a half-close, as socat or nc -N do): no more requests, but
      // it still reads its answer. Only a reset or an error from here on means it has gone.
      self->armResetWatch();
      return;
    }
    // The connection was reset or failed: nobody is left to answer, so the handler's work stops.
    self->watching_ = false;
    self->stopHere();
  });
}

void HTTPConnection::armResetWatch() {
  // The socket stays readable at its end, so only errors are awaited: a reset reports one.
  socket_.async_wait(asio::socket_base::wait_error, [self = shared_from_this()](std::error_code ec) {
    if (ec || !self->watching_ || self->closed_) return;
    self->watching_ = false;
    self->stopHere();
  });
  // A reset that came between the end and the wait above raised no event of its own.
  pollfd p{socket_.native_handle(), 0, 0};
  if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0) {
    watching_ = false;
    stopHere();
  }
}

void HTTPConnection::stopWatching() {
  if (!std::exchange(watching_, false) || !std::exchange(armed_, false)) return;
  std::error_code ec;
  socket_.cancel(ec);
}

asio::awaitable<void> HTTPConnection::switchProtocols(std::unique_ptr<Reply::Switch> accepted) {
  auto answer = websocket::switchingProtocols(accepted->upgrade.key);
  std::error_code ec;
  co_await asio::async_write(socket_, asio::buffer(answer), asio::redirect_error(asio::use_awaitable, ec));
  if (ec || closed_) co_return;
  // Without a sink nobody would read the stream: the connection ends after its 101.
  if (context_->upgrades) handOver(std::move(accepted));
}

void HTTPConnection::handOver(std::unique_ptr<Reply::Switch> accepted) {
  // Kept out of the coroutine: written inline there, GCC 12's build crashed on the first upgrade
  // while destroying the socket's by-value temporary.
  deadline_.cancel();
  WebSocketStream::Options options;
  options.profile = websocket::profileFor(accepted->upgrade.kind);
  // A peer that stops reading is cut as any slow reader is.
  options.writeDeadline = context_->deadline;
  stream_ = WebSocketStream::start(std::move(socket_), std::exchange(leftover_, {}), options);
  try {
    context_->upgrades->accept(stream_, std::move(accepted->upgrade), std::move(accepted->request));
  } catch (...) {
    // Nobody took the stream.
    logCaught("upgrade");
    stream_->stop();
  }
}

void HTTPConnection::armWriteDeadline() {
  deadline_.expires_after(context_->deadline);
  deadline_.async_wait([weak = weak_from_this()](std::error_code e) {
    if (e) return;
    if (auto c = weak.lock()) c->stopHere();
  });
}

asio::awaitable<bool> HTTPConnection::sendFile(const HTTPResponse::File& file) {
  std::error_code ec;
  socket_.native_non_blocking(true, ec);
  if (ec) co_return false;
  off_t offset = 0;
  const auto end = static_cast<off_t>(file.length);
  auto armed = std::chrono::steady_clock::now();
  while (offset < end && !closed_) {
    auto chunk = static_cast<size_t>(std::min<off_t>(end - offset, off_t{256} << 10));
    ssize_t n = ::sendfile(socket_.native_handle(), file.fd.get(), &offset, chunk);
    if (n > 0) {
      // Progress: a long download is not cut, only a peer that stops taking bytes. Armed again at
      // most once a second, not on every chunk.
      auto now = std::chrono::steady_clock::now();
      if (now - armed >= std::chrono::seconds(1)) {
        armWriteDeadline();
        armed = now;
      }
      // The network thread's other connections get their turn between chunks.
      auto turn = asio::post(socket_.get_executor(), asio::use_awaitable);
      co_await std::move(turn);
      continue;
    }
    if (n == 0) co_return false;  // the file is shorter than it was when opened
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return false;
    co_await socket_.async_wait(asio::socket_base::wait_write, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
  }
  co_return offset == end;
}

asio::awaitable<void> HTTPConnection::send(const HTTPResponse& response, bool drain) {
  // The writing has the same deadline as the reading: a peer that does not take its answer in time
  // is cut, and the answer's memory goes with the connection.
  armWriteDeadline();
  // The header block, then the body where it already is (shared bytes are never copied).
  auto head = response.head();
  // Only bytes held in memory count: a file body goes from its descriptor.
  bytesSent_ += head.size() + response.content().size();
  std::array<asio::const_buffer, 2> bytes{asio::buffer(head), asio::buffer(response.content())};
  std::error_code ec;
  // All of it in each call the socket takes (asio's own rule hands the kernel 64 KiB at a time).
  auto whole = [](const std::error_code& e, size_t) -> size_t { return e ? 0 : size_t{1} << 30; };
  co_await asio::async_write(socket_, bytes, whole, asio::redirect_error(asio::use_awaitable, ec));
  if (closed_) co_return;
  if (!ec && response.file) {
    bool sent = co_await sendFile(*response.file);
    if (closed_) co_return;
    if (!sent) {
      stopHere();
      co_return;
    }
  }
  // The usual case: the peer sent its request alone and has acknowledged the whole answer, so a
  // plain close loses nothing and costs no lingering.
  if (!ec && !drain && leftover_.empty() && socketSettled(socket_.native_handle(), bytesRead_)) {
    stopHere();
    co_return;
  }
  // The answer is the final message: end our sending side, then close once the peer has ended too.
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (!ec) {
    // The peer may still be sending: a refused request's body over the limit, a pipelined request,
    // a body longer than its Content-Length. Closing with unread bytes resets the connection, and
    // the reset can overtake the answer, so read and discard until the peer ends: for a refused
    // request until the request deadline (still armed), otherwise for a short time. Nothing is kept.
    if (!drain) {
      deadline_.expires_after(kLinger);
      deadline_.async_wait([weak = std::weak_ptr<HTTPConnection>(shared_from_this())](std::error_code e) {
        if (e) return;
        if (auto c = weak.lock()) c->stopHere();
      });
    }
    // What is read is never looked at, so the connections of a network thread share one sink rather
    // than each carrying a buffer in its frame (thousands of answers can be going out at once).
    static thread_local std::array<char, 16'384> discard;
    while (!closed_) {
      co_await socket_.async_read_some(asio::buffer(discard), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
  }
  stopHere();
}

}  // namespace tarnwick
