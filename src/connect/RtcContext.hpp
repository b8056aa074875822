#pragma once
// What every peer and channel of one tunnel shares: the WebRTC back end, the registries that route the
// library's callbacks to their objects by handle, and the deleter that frees handles. One per tunnel,
// owned by its composition and by the peers and channels it made (never process-wide), so that two
// tunnels in one process share nothing. Its owner keeps it until its peers and channels are gone, so
// that it never ends on one of the back end's threads; its end runs what the deleter holds, then ends
// the back end.
#include <memory>

#include "connect/Deleter.hpp"
#include "connect/Registry.hpp"
#include "connect/Rtc.hpp"

namespace tarnwick::connect {

class Peer;
class DataChannel;

class RtcContext {
 public:
  explicit RtcContext(std::unique_ptr<Rtc> rtc) : rtc_(std::move(rtc)) {}
  // Frees what is queued while the back end lives, then ends the back end (and with it its callbacks)
  // before the registries go.
  ~RtcContext() {
    deleter_.stop();
    rtc_.reset();
  }
  RtcContext(const RtcContext&) = delete;
  RtcContext& operator=(const RtcContext&) = delete;

  Rtc& rtc() { return *rtc_; }
  Registry<Peer>& peers() { return peers_; }
  Registry<DataChannel>& channels() { return channels_; }
  Deleter& deleter() { return deleter_; }

 private:
  std::unique_ptr<Rtc> rtc_;
  Registry<Peer> peers_;
  Registry<DataChannel> channels_;
  Deleter deleter_;
};

}  // namespace tarnwick::connect
