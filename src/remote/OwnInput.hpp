#pragma once
// When the service itself last posted input (or woke a display), so that the away guard tells its own
// input from somebody at the machine. One per composition; any thread.
#include <mutex>

#include "base/Date.hpp"

namespace tarnwick::remote {

class OwnInput {
 public:
  void note(Date now);
  // Seconds from the last own input to `now`; very large before the first.
  double since(Date now) const;

 private:
  mutable std::mutex mu_;
  Date last_ = Date::distantPast();
};

}  // namespace tarnwick::remote
