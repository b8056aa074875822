#pragma once
// The webrtcbin back end the WebRTC benches run on; nothing (and the reason on stderr) when it cannot
// start.
#include <cstdio>
#include <memory>
#include <string>

#include "connect/GstRtc.hpp"
#include "connect/RtcContext.hpp"

namespace tarnwick::bench {

inline std::shared_ptr<connect::RtcContext> webrtcbinContext() {
  std::string why;
  auto rtc = connect::makeGstRtc(&why);
  if (!rtc) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return nullptr;
  }
  return std::make_shared<connect::RtcContext>(std::move(rtc));
}

}  // namespace tarnwick::bench
