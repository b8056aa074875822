#pragma once
// A TCP listener on 127.0.0.1 (port chosen by the system) whose every accepted connection gets a data
// channel of its own on the peer and a Pipe carrying it: the phone's programs reach the Mac through
// it. The listener and its pipes run on the endpoint's strand. It finds the connection it serves
// through an owner box, weakly: a connection that is gone (or not made yet) gets its TCP connections
// closed at once.
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "connect/Pipe.hpp"

namespace tarnwick::connect {

class Peer;
class PhoneConnection;

// The connection a listener belongs to, filled once it exists.
struct OwnerBox {
  std::mutex lock;
  std::weak_ptr<PhoneConnection> connection;

  std::shared_ptr<PhoneConnection> get() {
    std::lock_guard guard(lock);
    return connection.lock();
  }
  void set(const std::shared_ptr<PhoneConnection>& c) {
    std::lock_guard guard(lock);
    connection = c;
  }
};

class LocalListener : public std::enable_shared_from_this<LocalListener> {
 public:
  using Label = std::function<std::string(uint64_t n)>;  // n counts accepted connections from 1

  // Bound and listening when it returns (no wait on the strand, so any thread may call it); throws
  // ConnectError.peerFailed("no local port (<why>)") when it cannot bind.
  static std::shared_ptr<LocalListener> open(Pipe::Strand strand, std::weak_ptr<Peer> peer, Label label,
                                             std::shared_ptr<OwnerBox> owner);
  ~LocalListener();
  LocalListener(const LocalListener&) = delete;
  LocalListener& operator=(const LocalListener&) = delete;

  uint16_t port() const { return port_; }
  // Stops accepting; connections already piped go on until their channels close.
  void cancel();

 private:
  LocalListener(Pipe::Strand strand, std::weak_ptr<Peer> peer, Label label, std::shared_ptr<OwnerBox> owner);
  void acceptNext();
  void serve(asio::ip::tcp::socket socket);

  Pipe::Strand strand_;
  asio::ip::tcp::acceptor acceptor_;
  std::weak_ptr<Peer> peer_;
  Label label_;
  std::shared_ptr<OwnerBox> owner_;
  uint16_t port_ = 0;
  uint64_t accepted_ = 0;  // on the strand
};

}  // namespace tarnwick::connect
