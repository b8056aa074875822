#include "connect/LocalListener.hpp"

#include <asio/bind_executor.hpp>
#include <asio/post.hpp>

#include "connect/ConnectError.hpp"
#include "connect/DataChannel.hpp"
#include "connect/Peer.hpp"
#include "connect/PhoneConnection.hpp"

namespace tarnwick::connect {

LocalListener::LocalListener(Pipe::Strand strand, std::weak_ptr<Peer> peer, Label label,
                             std::shared_ptr<OwnerBox> owner)
    : strand_(std::move(strand)),
      acceptor_(strand_),
      peer_(std::move(peer)),
      label_(std::move(label)),
      owner_(std::move(owner)) {}

LocalListener::~LocalListener() = default;

std::shared_ptr<LocalListener> LocalListener::open(Pipe::Strand strand, std::weak_ptr<Peer> peer, Label label,
                                                   std::shared_ptr<OwnerBox> owner) {
  std::shared_ptr<LocalListener> self(
      new LocalListener(std::move(strand), std::move(peer), std::move(label), std::move(owner)));
  // Bound here, on the caller's thread, before any handler exists: nothing else touches it yet.
  asio::error_code ec;
  asio::ip::tcp::endpoint where(asio::ip::address_v4::loopback(), 0);
  self->acceptor_.open(where.protocol(), ec);
  if (!ec) self->acceptor_.bind(where, ec);
  if (!ec) self->acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  asio::ip::tcp::endpoint bound;
  if (!ec) bound = self->acceptor_.local_endpoint(ec);
  if (ec || bound.port() == 0)
    throw ConnectError::peerFailed("no local port (" + (ec ? ec.message() : std::string("no state")) + ")");
  self->port_ = bound.port();
  asio::post(self->strand_, [self] { self->acceptNext(); });
  return self;
}

void LocalListener::cancel() {
  auto self = shared_from_this();
  asio::post(strand_, [self] {
    asio::error_code ignored;
    self->acceptor_.close(ignored);
  });
}

void LocalListener::acceptNext() {
  if (!acceptor_.is_open()) return;
  auto self = shared_from_this();
  acceptor_.async_accept(asio::bind_executor(strand_, [self](asio::error_code ec, asio::ip::tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !self->acceptor_.is_open()) return;
    if (!ec) self->serve(std::move(socket));
    self->acceptNext();
  }));
}

void LocalListener::serve(asio::ip::tcp::socket socket) {
  // The count goes on for connections that are then refused, so labels may skip numbers.
  const uint64_t n = ++accepted_;
  auto connection = owner_->get();
  auto peer = peer_.lock();
  if (!connection || !peer) return;  // the socket closes as it goes
  std::shared_ptr<DataChannel> channel;
  try {
    channel = peer->createChannel(label_(n));
  } catch (const ConnectError&) {
    return;
  }
  // The pipe reads nothing until the channel is open, so what the local program sends waits.
  auto pipe = Pipe::accepted(strand_, channel, std::move(socket));
  connection->keep(pipe);
  pipe->start();
  auto pipeClose = channel->onClose();
  std::weak_ptr<PhoneConnection> weak = connection;
  const Pipe* key = pipe.get();
  Pipe::Strand strand = strand_;
  // Forgotten on the strand: the connection's last reference must never go on the library's thread.
  channel->setOnClose([pipeClose, weak, key, strand] {
    if (pipeClose) pipeClose();
    asio::post(strand, [weak, key] {
      if (auto c = weak.lock()) c->forget(key);
    });
  });
}

}  // namespace tarnwick::connect
