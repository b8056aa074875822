#pragma once
// A scripted WebRTC back end: the test says what the library reports (states, gathering, remote
// channels, messages, closes, the selected pair) and every callback arrives on the fake's own thread,
// as a library's would. Sends are recorded; a channel's send buffer drains at a set rate (or on
// request) and reports buffered-amount-low as it crosses the threshold. Deletes record the thread they
// ran on and, as a library's do, wait for a callback that is running to return; callbacks for a
// deleted handle are never delivered. Setting a callback on a handle that does not exist is refused.
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "connect/Rtc.hpp"

namespace tarnwick::test {

class FakeRtc : public ::tarnwick::connect::Rtc {
 public:
  FakeRtc();
  ~FakeRtc() override;

  // Script.
  void failNextCreate(int code);
  void failNextChannel(int code);
  void rejectRemoteDescriptions(bool reject);
  void setLocalDescription(int pc, std::optional<std::string> sdp);  // nothing: no description yet
  void setSelectedPair(int pc, std::optional<std::pair<std::string, std::string>> pair);
  void emitState(int pc, int state);
  void emitGathering(int pc, int state);
  int openRemoteChannel(int pc, const std::string& label);  // the new handle
  void emitOpen(int dc);
  void emitMessage(int dc, const std::string& bytes);
  void emitText(int dc, const std::string& text);
  void emitNullMessage(int dc, int size);  // a null data pointer with that size
  void emitClosed(int dc);                 // the remote side closed the channel
  void refuseSends(int dc, bool refuse);
  // Bytes per millisecond the send buffer drains by itself (0: only drain()).
  void setDrainRate(int dc, size_t bytesPerMs);
  void drain(int dc, size_t bytes);
  // Waits until the callback thread has delivered everything queued before the call.
  void sync();
  // Holds the callback thread (once it has delivered what is queued) until resumeCallbacks().
  void pauseCallbacks();
  void resumeCallbacks();

  // Observation.
  std::string sent(int dc);
  std::vector<size_t> sentSizes(int dc);
  std::string remoteDescription(int pc);
  std::string lastLabel() const;
  // Every label asked for, refused ones included, in order.
  std::vector<std::string> labels() const;
  // The newest handles made (-1 before any).
  int lastPeer() const;
  int lastChannel() const;
  bool closed(int id);
  bool peerClosed(int pc);
  // Whether the peer was ever closed, also once deleted.
  bool everClosed(int pc);
  std::set<int> deletedPeers();
  std::set<int> deletedChannels();
  // Whether any delete ran on the callback thread (which a real library would deadlock on).
  bool deletedOnCallbackThread() const;
  std::thread::id callbackThread() const { return thread_.get_id(); }
  size_t threshold(int dc);
  // The most bytes the channel's send buffer held at once.
  size_t maxBuffered(int dc);
  int livePeers();
  int liveChannels();

  // ::tarnwick::connect::Rtc
  int createPeerConnection(const ::tarnwick::connect::RtcConfiguration& config) override;
  int closePeerConnection(int pc) override;
  int deletePeerConnection(int pc) override;
  int setStateChangeCallback(int pc, StateCallback cb) override;
  int setGatheringStateChangeCallback(int pc, GatheringStateCallback cb) override;
  int setDataChannelCallback(int pc, DataChannelCallback cb) override;
  int setRemoteDescription(int pc, const std::string& sdp, const std::string& type, DoneCallback done) override;
  int getLocalDescription(int pc, char* buffer, int size) override;
  int getSelectedCandidatePair(int pc, char* local, int localSize, char* remote, int remoteSize) override;
  int createDataChannel(int pc, const std::string& label) override;
  int getDataChannelLabel(int dc, char* buffer, int size) override;
  int deleteDataChannel(int dc) override;
  int setOpenCallback(int id, ChannelCallback cb) override;
  int setClosedCallback(int id, ChannelCallback cb) override;
  int setMessageCallback(int id, MessageCallback cb) override;
  int setBufferedAmountLowCallback(int id, ChannelCallback cb) override;
  int sendMessage(int id, const char* data, int size) override;
  int getBufferedAmount(int id) override;
  int setBufferedAmountLowThreshold(int id, int amount) override;
  bool isOpen(int id) override;
  int close(int id) override;

  ::tarnwick::connect::RtcConfiguration lastConfiguration() const;

 private:
  struct PeerState {
    StateCallback onState;
    GatheringStateCallback onGathering;
    DataChannelCallback onChannel;
    std::optional<std::string> local;
    std::optional<std::pair<std::string, std::string>> pair;
    std::string remote;
    bool closed = false;
    std::vector<int> channels;
  };
  struct ChannelState {
    int pc = -1;
    std::string label;
    ChannelCallback onOpen, onClosed, onBufferedLow;
    MessageCallback onMessage;
    bool open = false;
    bool closed = false;
    bool refuse = false;
    std::string sent;
    std::vector<size_t> sizes;
    size_t buffered = 0;
    size_t maxBuffered = 0;
    size_t threshold = 0;
    size_t drainPerMs = 0;
  };

  void post(std::function<void()> job);
  void loop();
  void drainLocked(int dc, ChannelState& c, size_t bytes);
  void closeChannelLocked(int dc, ChannelState& c);
  void waitForCallbackLocked(std::unique_lock<std::mutex>& guard);

  mutable std::mutex lock_;
  std::condition_variable wake_;
  std::condition_variable delivered_;
  bool delivering_ = false;  // a job runs on the callback thread
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  int next_ = 1;
  std::optional<int> failCreate_, failChannel_;
  bool rejectRemote_ = false;
  std::map<int, PeerState> peers_;
  std::map<int, ChannelState> channels_;
  std::set<int> deletedPeers_, deletedChannels_, closedPeers_;
  bool deletedOnCallbackThread_ = false;
  std::string lastLabel_;
  std::vector<std::string> labels_;
  int lastPeer_ = -1;
  int lastChannel_ = -1;
  ::tarnwick::connect::RtcConfiguration lastConfig_;
  std::mutex pauseLock_;
  std::condition_variable pauseWake_;
  bool paused_ = false;
  std::thread thread_;
};

}  // namespace tarnwick::test
