#pragma once
// The running program of one headless run, as the chat service's run table keeps it.
#include <memory>

#include "base/Process.hpp"
#include "core/Models.hpp"

namespace tarnwick {

class HeadlessRun {
 public:
  HeadlessRun(Agent agent, std::shared_ptr<process::Child> child) : agent_(agent), child_(std::move(child)) {}
  Agent agent() const { return agent_; }
  const std::shared_ptr<process::Child>& child() const { return child_; }
  bool running() const { return child_ && child_->running(); }

 private:
  Agent agent_;
  std::shared_ptr<process::Child> child_;
};

}  // namespace tarnwick
