#include "connect/RtcContext.hpp"

#include <thread>

namespace tarnwick::connect {

RtcContext::RtcContext(std::unique_ptr<Rtc> rtc) : rtc_(std::move(rtc)), deleter_(std::make_unique<Deleter>()) {}

void RtcContext::stop() {
  rtc_->stop();
  deleter_->stop();
}

RtcContext::~RtcContext() {
  if (!rtc_->onCallbackThread()) {
    stop();
    rtc_.reset();
    return;
  }
  // Dropped in a callback, which cannot wait for its own thread: nothing more is delivered (so the
  // registries may go), and the frees and the back end's end wait for that callback elsewhere. The
  // deleter's jobs refer to the back end, not to this context.
  rtc_->stop();
  std::thread([rtc = std::move(rtc_), deleter = std::move(deleter_)]() mutable {
    deleter->stop();
    deleter.reset();
    rtc.reset();
  }).detach();
}

}  // namespace tarnwick::connect
