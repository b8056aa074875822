#include "wrapper/AgentInput.hpp"

#include <algorithm>

namespace tarnwick {

namespace {
// Written keys are cut from the front once this many have gathered, not at every write.
constexpr size_t kKeysCompact = 65536;
}  // namespace

void AgentInput::keys(std::string_view bytes) { keys_.append(bytes); }

bool AgentInput::add(Unit unit) {
  Unit kept;
  size_t size = 0;
  for (auto& step : unit) {
    if (step.bytes.empty()) {
      if (!kept.empty()) kept.back().pauseAfter += step.pauseAfter;
      continue;
    }
    size += step.bytes.size();
    kept.push_back(std::move(step));
  }
  if (kept.empty()) return true;
  if (size > unitLimit_ - std::min(unitLimit_, unitBytes_)) return false;
  unitBytes_ += size;
  units_.push_back(std::move(kept));
  return true;
}

std::string_view AgentInput::next() const {
  if (!begun_ && keysWaiting() > 0) return std::string_view(keys_).substr(keysDone_);
  if (units_.empty()) return {};
  return std::string_view(units_.front()[step_].bytes).substr(stepDone_);
}

std::chrono::milliseconds AgentInput::wrote(size_t n) {
  if (n == 0) return {};
  if (!begun_ && keysWaiting() > 0) {
    keysDone_ += std::min(n, keysWaiting());
    if (keysDone_ == keys_.size()) {
      keys_.clear();
      keysDone_ = 0;
    } else if (keysDone_ >= kKeysCompact) {
      keys_.erase(0, keysDone_);
      keysDone_ = 0;
    }
    return {};
  }
  if (units_.empty()) return {};
  begun_ = true;
  Unit& unit = units_.front();
  const Step& step = unit[step_];
  n = std::min(n, step.bytes.size() - stepDone_);
  stepDone_ += n;
  unitBytes_ -= n;
  if (stepDone_ < step.bytes.size()) return {};
  std::chrono::milliseconds pause = step.pauseAfter;
  stepDone_ = 0;
  if (++step_ == unit.size()) {
    units_.pop_front();
    step_ = 0;
    begun_ = false;
  }
  return pause;
}

}  // namespace tarnwick
