#pragma once
// This computer's end of the tunnel. It keeps a listen stream to the signaling service open, checks
// every envelope a phone sends (sender, pinned key or pairing, signature, time, replay), pairs a phone
// that proves itself, answers offers with a peer of its own and serves the phone's data channels:
// "ctl" and "echo" echo (the pairing probe on "ctl" gets the route reply), "tcp…" channels carry one
// TCP connection each to the service's loopback port, "site:<port>" one to an allowed site port.
//
// The listen loop is one coroutine on the endpoint's strand; each attempt and each wait race two
// children, the loser cancelled and awaited. Every envelope is handled on that strand, one at a time.
// Library callbacks only post to the strand; pipes run on a strand of their own. Every outcome is an
// event, never a thrown error; only revoke throws.
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/Actor.hpp"
#include "base/Date.hpp"
#include "connect/EndpointEvent.hpp"
#include "connect/Envelope.hpp"
#include "connect/EnvelopeVerifier.hpp"
#include "connect/Peer.hpp"
#include "connect/PhoneEndpoint.hpp"
#include "connect/Pipe.hpp"
#include "connect/ReconnectTrigger.hpp"

namespace tarnwick::connect {

class DeviceIdentity;
class PeerStore;
class RtcContext;

class MacEndpoint : public std::enable_shared_from_this<MacEndpoint> {
 public:
  using Event = EndpointEvent;
  // The two calls made of the signaling service.
  using Signaling = PhoneEndpoint::Signaling;
  // (proof, phone key, nonce) -> whether the proof fits the pending pairing code.
  using Pairing = std::function<asio::awaitable<bool>(std::string, std::string, std::string)>;
  using EventHandler = std::function<void(const Event&)>;
  using SitePortTest = std::function<bool(uint16_t)>;
  using AccountPhoneTest = std::function<asio::awaitable<bool>(std::string)>;

  static constexpr double kWindow = 60;
  static constexpr double kMaxBackoff = 30;
  static constexpr std::chrono::milliseconds kGather{3'000};

  struct Parts {
    std::shared_ptr<RtcContext> context;
    std::shared_ptr<const DeviceIdentity> identity;
    Signaling signaling;
    std::shared_ptr<PeerStore> store;
    std::vector<std::string> iceServers;
    uint16_t forwardPort = 0;
    Pairing pairing;
    Executor io;                   // runs the strands
    std::shared_ptr<Clock> clock;  // back-off waits and envelope times; the system's when empty
  };
  static std::shared_ptr<MacEndpoint> make(Parts parts);
  ~MacEndpoint();

  // Set once, before start().
  void setOnEvent(EventHandler h) { onEvent_ = std::move(h); }
  void setAllowSitePort(SitePortTest t) { allowSitePort_ = std::move(t); }
  void setAccountPhone(AccountPhoneTest t) { accountPhone_ = std::move(t); }

  // Starts the listen loop on the endpoint's strand.
  void start();
  // Ends the listen loop (awaited), then closes every peer and forgets every pipe.
  asio::awaitable<void> stop();
  // The listen loop; returns when cancelled.
  asio::awaitable<void> run();
  // Drops the listen stream (or ends the wait) and opens a new one at once. Any thread.
  void reopenListen() { reconnect_.signal(); }
  void setIceServers(std::vector<std::string> servers);
  // Forgets the phone's pinned key and closes its peer; throws the store's save failure, and then
  // the peer stays.
  void revoke(const std::string& deviceId);
  std::shared_ptr<Peer> connection(const std::string& deviceId) const;
  size_t pipeCount() const;

  // One envelope as the listen stream relays it (the relayed sender, the envelope).
  asio::awaitable<void> handle(std::string relayedFrom, Envelope envelope);

  const std::shared_ptr<PeerStore>& store() const { return store_; }
  ReconnectTrigger& reconnect() { return reconnect_; }
  const Pipe::Strand& strand() const { return strand_; }

 private:
  explicit MacEndpoint(Parts parts);
  struct Result {
    bool wake = false;
    bool ready = false;
  };
  asio::awaitable<void> stopHere();
  asio::awaitable<Result> listenOnce();
  asio::awaitable<Result> triggerOnce(uint64_t generation);
  asio::awaitable<bool> sleepOnce(double seconds);
  asio::awaitable<bool> waitOnce(uint64_t generation);
  asio::awaitable<Result> attempt(uint64_t generation);
  asio::awaitable<bool> pause(double seconds, uint64_t generation);
  asio::awaitable<void> answer(Envelope offer);
  void onState(const std::string& phone, const std::weak_ptr<Peer>& peer, Peer::State state);
  void bridge(const std::shared_ptr<DataChannel>& channel, const std::weak_ptr<Peer>& peer);
  void startPipe(const std::shared_ptr<DataChannel>& channel, uint16_t port);
  // Takes the phone's peer out of the sessions and closes it.
  void closeSession(const std::string& deviceId);
  void emit(Event::Kind kind, std::string phone, std::string detail = {}, bool current = true);

  std::shared_ptr<RtcContext> context_;
  std::shared_ptr<const DeviceIdentity> identity_;
  Signaling signaling_;
  std::shared_ptr<PeerStore> store_;
  uint16_t forwardPort_;
  Pairing pairing_;
  std::shared_ptr<Clock> clock_;
  EnvelopeVerifier verifier_;
  Pipe::Strand strand_;      // the listen loop, handling, library callbacks
  Pipe::Strand pipeStrand_;  // every pipe of every phone

  mutable std::mutex lock_;  // ice_, sessions_, pipes_
  std::vector<std::string> ice_;
  std::map<std::string, std::shared_ptr<Peer>> sessions_;
  std::map<const Pipe*, std::shared_ptr<Pipe>> pipes_;

  ReconnectTrigger reconnect_;
  EventHandler onEvent_;
  SitePortTest allowSitePort_;
  AccountPhoneTest accountPhone_;

  // Touched on strand_ only.
  asio::cancellation_signal cancelRun_;
  bool running_ = false;
  using Done = asio::experimental::concurrent_channel<void(asio::error_code, int)>;
  std::shared_ptr<Done> done_;
};

}  // namespace tarnwick::connect
