#pragma once
// One WebRTC peer connection over the tunnel's Rtc back end. The caller holds it strongly; it holds its
// channels until each one's close event; the registries and the channels refer to it weakly, and so
// must handlers that refer back to it, so that dropping the caller's reference ends the peer (its
// handle is then freed on the deleter, never on the thread that dropped it).
#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "connect/ConnectionKind.hpp"
#include "connect/DataChannel.hpp"

namespace tarnwick::connect {

class RtcContext;

class Peer : public std::enable_shared_from_this<Peer> {
 public:
  // Numbered as the library numbers them; anything outside 0 to 5 reads as failed.
  enum class State { newState = 0, connecting = 1, connected = 2, disconnected = 3, failed = 4, closed = 5 };
  static State stateFrom(int number);
  static std::string_view stateText(State s);

  using StateHandler = std::function<void(State)>;
  using ChannelHandler = std::function<void(std::shared_ptr<DataChannel>)>;

  // Throws ConnectError.peerFailed("could not create the peer connection (<code>)").
  // `relayOnly`: only relayed candidates are gathered and used.
  static std::shared_ptr<Peer> make(std::shared_ptr<RtcContext> context, const std::vector<std::string>& iceServers,
                                    std::optional<std::pair<uint16_t, uint16_t>> portRange = std::nullopt,
                                    bool relayOnly = false);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  int pc() const { return pc_; }
  State state() const { return state_.load(); }
  bool gathered() const;

  // Applies the remote description (and for an offer, makes and applies our answer); the thread that
  // awaits it stays free meanwhile. Throws peerFailed("remote description rejected").
  [[nodiscard]] asio::awaitable<void> setRemoteDescription(std::string sdp, std::string type);
  // The local description once gathering completed, the deadline passed, or (untilPublic) a
  // server-reflexive candidate showed; polled every 30 ms on the caller's executor. Throws
  // peerFailed("no local description"); cancellation ends the wait.
  asio::awaitable<std::string> completeLocalDescription(std::chrono::milliseconds timeout, bool untilPublic);
  // The description as it is now; throws peerFailed("no local description").
  std::string currentDescription();
  // Throws peerFailed("could not open a channel (<code>)").
  std::shared_ptr<DataChannel> createChannel(const std::string& label);
  // (local, remote) candidate texts of the selected pair, or nothing yet.
  std::optional<std::pair<std::string, std::string>> selectedPair();
  ConnectionKind kind();
  std::optional<std::string> remoteCandidate();
  void close();

  void setOnState(StateHandler h);
  void setOnChannel(ChannelHandler h);

  // The channels held now, by handle.
  std::vector<std::shared_ptr<DataChannel>> channels() const;

 private:
  Peer(std::shared_ptr<RtcContext> context, int pc);
  friend class DataChannel;
  static void routeState(RtcContext& context, int pc, int state);
  static void routeGathering(RtcContext& context, int pc, int state);
  static void routeChannel(RtcContext& context, int pc, int dc);
  void adopt(const std::shared_ptr<DataChannel>& channel);
  void release(int id);

  std::shared_ptr<RtcContext> context_;
  const int pc_;
  mutable std::mutex lock_;  // channels_, gathered_, the handlers
  std::map<int, std::shared_ptr<DataChannel>> channels_;
  bool gathered_ = false;
  std::atomic<State> state_{State::newState};
  StateHandler onState_;
  ChannelHandler onChannel_;
};

}  // namespace tarnwick::connect
