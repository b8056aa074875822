#pragma once
// A stop flag shared between whoever started a call and the call itself. Copies share the flag; a
// child is stopped by its own flag or by any of its parents'.
#include <atomic>
#include <memory>

namespace tarnwick {

class CancelToken {
 public:
  CancelToken() : state_(std::make_shared<State>()) {}
  void cancel() const { state_->flag.store(true); }
  bool cancelled() const {
    for (const State* s = state_.get(); s; s = s->parent.get())
      if (s->flag.load()) return true;
    return false;
  }
  // A token for one part of the work: cancelling it leaves this one alone.
  CancelToken child() const {
    CancelToken c;
    c.state_->parent = state_;
    return c;
  }

 private:
  struct State {
    std::atomic<bool> flag{false};
    std::shared_ptr<const State> parent;
  };
  std::shared_ptr<State> state_;
};

}  // namespace tarnwick
