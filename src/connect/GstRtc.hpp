#pragma once
// The tunnel's WebRTC back end over GStreamer's webrtcbin and libnice, loaded on first use. One
// pipeline with one webrtcbin per peer; one GLib main loop on a thread of its own runs the bus
// watches and delivers every callback, in order, so a delete (which waits for that thread once)
// knows no callback for its handle is still running.
#include <memory>
#include <string>

#include "connect/Rtc.hpp"

namespace tarnwick::connect {

// Null, with `why` set, when GStreamer, webrtcbin or libnice cannot be loaded.
std::unique_ptr<Rtc> makeGstRtc(std::string* why = nullptr);

}  // namespace tarnwick::connect
