#pragma once
// The dialling side of the tunnel (the phone's half, our own test client of the Mac end): offers a
// peer connection to one known Mac through the signaling service, takes only its signed answer for
// this attempt, waits for the "ctl" channel to open and hands over a PhoneConnection. Every wait is a
// timer on the caller's executor; the local listeners and pipes of every connection share one strand.
#include <asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Actor.hpp"
#include "connect/Envelope.hpp"
#include "connect/ListenStream.hpp"
#include "connect/PhoneConnection.hpp"

namespace tarnwick::connect {

class DeviceIdentity;
class RtcContext;
class SignalingClient;

class PhoneEndpoint {
 public:
  struct Mac {
    std::string id;
    std::string publicKey;  // X9.63; every answer must verify under it
  };

  // The two calls made of the signaling service, apart so that a test can play a stream of its own.
  struct Signaling {
    std::function<ListenStream(Executor consumer)> listen;
    std::function<asio::awaitable<void>(Envelope)> send;
    static Signaling of(std::shared_ptr<const SignalingClient> client);
  };

  struct Dial {
    std::optional<std::string> pairingCode;     // adds our key and the pairing proof
    bool introduce = false;                     // adds our key without a proof
    std::chrono::milliseconds timeout{10'000};  // for the answer, and again for "ctl" to open
    bool ipv4Only = false;
    std::chrono::milliseconds gather{3'000};
    bool quick = false;      // offer once a server-reflexive candidate shows
    bool relayOnly = false;  // through the relay servers only
  };

  // `io` runs the listeners' strand.
  PhoneEndpoint(std::shared_ptr<RtcContext> context, std::shared_ptr<const DeviceIdentity> identity,
                Signaling signaling, Mac mac, std::vector<std::string> iceServers, Executor io);

  // Throws ConnectError: peerFailed ("signaling unavailable", "no route between the devices (ICE/DTLS
  // failed)", the peer's own), timeout, closed; or the signaling client's and signer's failures.
  asio::awaitable<std::shared_ptr<PhoneConnection>> connect(Dial dial);

  // The session and nonce texts: a new UUID in upper case.
  static std::string newId();

 private:
  std::shared_ptr<RtcContext> context_;
  std::shared_ptr<const DeviceIdentity> identity_;
  Signaling signaling_;
  Mac mac_;
  std::vector<std::string> iceServers_;
  Pipe::Strand strand_;
};

}  // namespace tarnwick::connect
