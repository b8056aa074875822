#pragma once
// Where the service keeps its tunnel manager: owned by the composition and handed to the route
// families when they are built, filled once the listener runs. Empty: the service has no tunnel
// (yet), and requests see none.
#include <atomic>
#include <memory>

namespace tarnwick::connect {

class Direct;

class DirectSlot {
 public:
  std::shared_ptr<Direct> get() const { return direct_.load(); }
  void set(std::shared_ptr<Direct> direct) { direct_.store(std::move(direct)); }

 private:
  std::atomic<std::shared_ptr<Direct>> direct_;
};

}  // namespace tarnwick::connect
