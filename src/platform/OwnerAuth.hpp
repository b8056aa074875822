#pragma once
// The Mac owner's confirmation on Linux: polkit asks the owner, through their authentication agent
// (a desktop agent, or pkttyagent in their terminal), to authenticate for one action whose prompt
// shows the reason. An agent that holds the master token runs as the same user and can change any
// file or setting of ours, so nothing here reads one: the only yes is polkit's yes. No agent, no
// polkit, no policy, a refusal, an error or the time limit all mean no.
#include <asio/awaitable.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/Actor.hpp"

namespace tarnwick::platform {

class OwnerAuth {
 public:
  // The polkit action asked for. Its policy (kPolicy) is installed by the service's setup as
  // /usr/share/polkit-1/actions/dev.tarnwick.confirm.policy; without it polkit answers no.
  static constexpr std::string_view kActionID = "dev.tarnwick.confirm";
  // auth_self (never auth_self_keep): every confirmation needs a fresh authentication, so one yes can
  // not be reused by an agent a moment later. The prompt shows the reason passed as a detail.
  static constexpr std::string_view kPolicy = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE policyconfig PUBLIC "-//freedesktop//DTD PolicyKit Policy Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/PolicyKit/1/policyconfig.dtd">
<policyconfig>
  <vendor>Tarnwick</vendor>
  <action id="dev.tarnwick.confirm">
    <description>Confirm an agent's request as the owner of this computer</description>
    <message>Tarnwick wants to $(reason)</message>
    <defaults>
      <allow_any>no</allow_any>
      <allow_inactive>no</allow_inactive>
      <allow_active>auth_self</allow_active>
    </defaults>
  </action>
</policyconfig>
)";

  struct Options {
    // Always an absolute path: never looked up on PATH.
    std::string program = "/usr/bin/pkcheck";
    std::string actionID = std::string(kActionID);
    // How long the owner has to answer the prompt before it counts as no.
    double timeoutSeconds = 120;
  };

  OwnerAuth();
  explicit OwnerAuth(Options options);

  // Blocks until the owner answered or the time is up; true only when polkit authorised this process.
  // Never throws.
  bool confirm(const std::string& reason) const;
  // The same on the blocking pool (a BlockingPool executor), so no service thread waits for the owner.
  asio::awaitable<bool> confirmAsync(Executor blocking, std::string reason) const;

  // The arguments handed to the program for a reason (this process as the subject).
  std::vector<std::string> arguments(const std::string& reason) const;

 private:
  Options options_;
};

}  // namespace tarnwick::platform
