#include "remote/OwnInput.hpp"

namespace tarnwick::remote {

void OwnInput::note(Date now) {
  std::lock_guard lock(mu_);
  last_ = now;
}

double OwnInput::since(Date now) const {
  Date last;
  {
    std::lock_guard lock(mu_);
    last = last_;
  }
  return now.secondsSince(last);
}

}  // namespace tarnwick::remote
