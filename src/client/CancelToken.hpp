#pragma once
// A stop flag shared between whoever started a call and the call itself. Copies share the flag.
#include <atomic>
#include <memory>

namespace tarnwick {

class CancelToken {
 public:
  CancelToken() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
  void cancel() const { flag_->store(true); }
  bool cancelled() const { return flag_->load(); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

}  // namespace tarnwick
