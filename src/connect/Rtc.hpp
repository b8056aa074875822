#pragma once
// The WebRTC library as the tunnel uses it: peers and data channels named by integer handles (≥ 0),
// failures as negative codes, and callbacks that arrive on the library's own threads with the handle
// they concern. Two back ends stand behind it: GStreamer's webrtcbin in the service, a scripted fake in
// the tests. Callbacks never run under a lock of the caller's, and deleting a handle waits for its
// pending callbacks, so deletes never run on a callback thread (Peer's deleter sees to that).
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tarnwick::connect {

namespace rtcError {
inline constexpr int success = 0;
inline constexpr int invalid = -1;       // no such handle, or a bad argument
inline constexpr int failure = -2;       // the library failed the call
inline constexpr int notAvailable = -3;  // nothing to give yet (no description, no pair)
inline constexpr int tooSmall = -4;      // the buffer cannot hold the answer
}  // namespace rtcError

// Peer-connection states as the library numbers them.
namespace rtcState {
inline constexpr int newState = 0, connecting = 1, connected = 2, disconnected = 3, failed = 4, closed = 5;
}
inline constexpr int kRtcGatheringComplete = 2;

struct RtcConfiguration {
  std::vector<std::string> iceServers;
  std::string proxyServer;  // empty: none
  std::string bindAddress;  // empty: any
  int certificateType = 0;
  static constexpr int kRelayOnly = 1;
  int iceTransportPolicy = 0;  // all: host, reflexive and relayed candidates; kRelayOnly: relayed only
  bool enableIceTcp = false;
  bool enableIceUdpMux = false;
  bool disableAutoNegotiation = false;
  bool forceMediaTransport = false;
  uint16_t portRangeBegin = 0;  // 0 and 0: automatic
  uint16_t portRangeEnd = 0;
  int mtu = 0;
  int maxMessageSize = 0;
};

class Rtc {
 public:
  using StateCallback = std::function<void(int pc, int state)>;
  using GatheringStateCallback = std::function<void(int pc, int state)>;
  using DataChannelCallback = std::function<void(int pc, int dc)>;
  using ChannelCallback = std::function<void(int id)>;
  // size ≥ 0: a byte message of that size; size < 0: a zero-terminated text message.
  using MessageCallback = std::function<void(int id, const char* data, int size)>;
  // The end of a call that completes later: success or a negative code.
  using DoneCallback = std::function<void(int result)>;

  virtual ~Rtc() = default;

  virtual int createPeerConnection(const RtcConfiguration& config) = 0;
  virtual int closePeerConnection(int pc) = 0;
  virtual int deletePeerConnection(int pc) = 0;

  virtual int setStateChangeCallback(int pc, StateCallback cb) = 0;
  virtual int setGatheringStateChangeCallback(int pc, GatheringStateCallback cb) = 0;
  virtual int setDataChannelCallback(int pc, DataChannelCallback cb) = 0;

  // Applies the remote description and, for an offer, makes the answer and applies it as the local
  // description. A negative return refuses the call at once and `done` never runs; otherwise `done` runs
  // exactly once, on a library thread, when the work ended or failed (within a bounded time).
  virtual int setRemoteDescription(int pc, const std::string& sdp, const std::string& type, DoneCallback done) = 0;
  // The description with the candidates gathered so far, zero-terminated, into `buffer`; the length
  // written including the zero. A null buffer asks for the size needed.
  virtual int getLocalDescription(int pc, char* buffer, int size) = 0;
  virtual int getSelectedCandidatePair(int pc, char* local, int localSize, char* remote, int remoteSize) = 0;

  // A reliable, ordered channel.
  virtual int createDataChannel(int pc, const std::string& label) = 0;
  virtual int getDataChannelLabel(int dc, char* buffer, int size) = 0;
  virtual int deleteDataChannel(int dc) = 0;

  virtual int setOpenCallback(int id, ChannelCallback cb) = 0;
  virtual int setClosedCallback(int id, ChannelCallback cb) = 0;
  virtual int setMessageCallback(int id, MessageCallback cb) = 0;
  virtual int setBufferedAmountLowCallback(int id, ChannelCallback cb) = 0;

  // Always one byte message of `size` (≥ 0) bytes.
  virtual int sendMessage(int id, const char* data, int size) = 0;
  virtual int getBufferedAmount(int id) = 0;
  virtual int setBufferedAmountLowThreshold(int id, int amount) = 0;
  virtual bool isOpen(int id) = 0;
  virtual int close(int id) = 0;

  // Ends callback delivery: none starts after it returns. Called from a callback, it cannot wait for
  // that callback, and the back end's end waits for it instead. The other calls still work after it.
  virtual void stop() {}
  // Whether the calling thread is the one that delivers callbacks (which may never wait for itself).
  virtual bool onCallbackThread() const { return false; }
};

// Copies `text` zero-terminated into `buffer` of `size` bytes: the length written with the zero, the
// size needed for a null buffer, tooSmall when it does not fit. For back ends.
int rtcCopyOut(const std::string& text, char* buffer, int size);

}  // namespace tarnwick::connect
