#pragma once
// One dialled connection of the phone side: the peer, its open "ctl" channel and the local listeners
// whose TCP connections reach the Mac (the API listener, and one per development site asked for).
// Dropping the last reference closes it. Probes on one connection must not overlap: each replaces the
// control channel's message handler.
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "connect/ConnectionKind.hpp"
#include "connect/Pipe.hpp"

namespace tarnwick::connect {

class DataChannel;
class LocalListener;
class Peer;

class PhoneConnection : public std::enable_shared_from_this<PhoneConnection> {
 public:
  struct Route {
    ConnectionKind kind = ConnectionKind::unknown;
    std::optional<std::string> mac;    // the Mac as we reach it
    std::optional<std::string> phone;  // us as the Mac reaches us
  };

  // Opens the API listener ("tcp-<n>" channels); throws its failure.
  static std::shared_ptr<PhoneConnection> serve(std::shared_ptr<Peer> peer, std::shared_ptr<DataChannel> control,
                                                std::vector<std::string> offered, Pipe::Strand strand);
  ~PhoneConnection();
  PhoneConnection(const PhoneConnection&) = delete;
  PhoneConnection& operator=(const PhoneConnection&) = delete;

  const std::shared_ptr<Peer>& peer() const { return peer_; }
  const std::shared_ptr<DataChannel>& control() const { return control_; }
  uint16_t port() const { return port_; }
  const std::vector<std::string>& offered() const { return offered_; }

  ConnectionKind kind();
  bool isConnected();
  // Never fails: without a reply, phone is nothing.
  asio::awaitable<Route> route(std::chrono::milliseconds timeout);
  // The round trip of a token the Mac echoes; throws ConnectError closed (not sent) or timeout.
  asio::awaitable<std::chrono::steady_clock::duration> ping(std::chrono::milliseconds timeout);
  // Stops every local listener and closes the peer; harmless twice.
  void close();
  // The local port whose connections reach the Mac's site port ("site:<port>" channels); one listener
  // per site. Throws ConnectError closed after close(), or the listener's failure.
  uint16_t localPort(uint16_t site);

  // Pipes alive now (their channel not yet closed).
  size_t pipeCount();
  void keep(const std::shared_ptr<Pipe>& pipe);
  void forget(const Pipe* pipe);

 private:
  PhoneConnection(std::shared_ptr<Peer> peer, std::shared_ptr<DataChannel> control, std::vector<std::string> offered,
                  Pipe::Strand strand);

  const std::shared_ptr<Peer> peer_;
  const std::shared_ptr<DataChannel> control_;
  const std::vector<std::string> offered_;
  std::optional<Pipe::Strand> strand_;
  uint16_t port_ = 0;
  std::shared_ptr<LocalListener> listener_;
  std::mutex lock_;  // pipes_, sites_, closed_
  std::map<const Pipe*, std::shared_ptr<Pipe>> pipes_;
  std::map<uint16_t, std::shared_ptr<LocalListener>> sites_;
  bool closed_ = false;
};

}  // namespace tarnwick::connect
