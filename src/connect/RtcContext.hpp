#pragma once
// What every peer and channel of one tunnel shares: the WebRTC back end, the registries that route the
// library's callbacks to their objects by handle, and the deleter that frees handles. One per tunnel,
// owned by its composition and by the peers and channels it made (never process-wide), so that two
// tunnels in one process share nothing. Its owner calls stop() on its own thread when it is done; the
// last reference may still go on one of the back end's threads, whose end then finishes on a thread of
// its own.
#include <memory>

#include "connect/Deleter.hpp"
#include "connect/Registry.hpp"
#include "connect/Rtc.hpp"

namespace tarnwick::connect {

class Peer;
class DataChannel;

class RtcContext {
 public:
  explicit RtcContext(std::unique_ptr<Rtc> rtc);
  // stop(), then ends the back end before the registries go.
  ~RtcContext();
  RtcContext(const RtcContext&) = delete;
  RtcContext& operator=(const RtcContext&) = delete;

  Rtc& rtc() { return *rtc_; }
  Registry<Peer>& peers() { return peers_; }
  Registry<DataChannel>& channels() { return channels_; }
  Deleter& deleter() { return *deleter_; }

  // Ends the callbacks (waiting for one that runs), then frees what the deleter holds; later frees run
  // at once. Never from one of the back end's callbacks.
  void stop();

 private:
  std::unique_ptr<Rtc> rtc_;
  Registry<Peer> peers_;
  Registry<DataChannel> channels_;
  std::unique_ptr<Deleter> deleter_;  // owned apart, as it may outlive the context
};

}  // namespace tarnwick::connect
