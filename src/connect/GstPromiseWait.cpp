#include "connect/GstPromiseWait.hpp"

namespace tarnwick::connect {

GstPromiseWait::GstPromiseWait(const GstLibrary& g) : g_(g) {
  // The change function may run on webrtcbin's thread after we stopped waiting: it holds its own
  // reference to the flag, dropped with the promise.
  auto* held = new std::shared_ptr<Changed>(changed_);
  promise_ = g_.gst_promise_new_with_change_func(
      [](GstPromise*, gpointer data) {
        auto& c = *static_cast<std::shared_ptr<Changed>*>(data);
        std::lock_guard guard(c->lock);
        c->changed = true;
        c->cv.notify_all();
      },
      held, [](gpointer data) { delete static_cast<std::shared_ptr<Changed>*>(data); });
}

GstPromiseWait::~GstPromiseWait() { g_.gst_mini_object_unref(reinterpret_cast<GstMiniObject*>(promise_)); }

GstPromiseResult GstPromiseWait::wait(std::chrono::milliseconds limit) {
  bool changed;
  {
    std::unique_lock guard(changed_->lock);
    changed = changed_->cv.wait_for(guard, limit, [this] { return changed_->changed; });
  }
  if (!changed) g_.gst_promise_interrupt(promise_);
  // At once now: replied or interrupted, whichever came first.
  return g_.gst_promise_wait(promise_);
}

}  // namespace tarnwick::connect
