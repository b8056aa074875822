#pragma once
// The Mac owner's confirmation on Linux: polkit asks the owner, through their authentication agent
// (a desktop agent, or pkttyagent in their terminal), to authenticate for one action whose prompt
// shows the reason. An agent that holds the master token runs as the same user and can change any
// file or setting of ours, so nothing here reads one: the only yes is polkit's yes. No agent, no
// polkit, no policy, a refusal, an error or the time limit all mean no.
#include <sys/types.h>

#include <asio/awaitable.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/Actor.hpp"

namespace tarnwick::platform {

class OwnerAuth {
 public:
  // The polkit action asked for is the user's own, "dev.tarnwick.confirm.u<uid>": polkit takes details
  // (the reason shown in the prompt) only from a caller the action names as its owner, and the
  // service runs under the user's service manager, in no login session, so every default is
  // auth_self (never auth_self_keep: one yes can not be reused by an agent a moment later). The
  // policy is written by install-service into polkit's actions folder; without it polkit answers no.
  static constexpr std::string_view kActionPrefix = "dev.tarnwick.confirm.u";
  static constexpr std::string_view kActionsFolder = "/usr/share/polkit-1/actions";
  static std::string actionID(uid_t uid);
  // The policy file's name in the actions folder, and its text.
  static std::string policyFile(uid_t uid);
  static std::string policy(uid_t uid);

  struct Options {
    // Always an absolute path: never looked up on PATH.
    std::string program = "/usr/bin/pkcheck";
    // Empty: this user's own action.
    std::string actionID;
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
