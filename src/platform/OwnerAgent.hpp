#pragma once
// polkit's text authentication agent on this process's terminal, for the length of one request that
// makes the service ask its owner: the service runs under the user's service manager, in no login
// session, so without it nothing could prompt over SSH or on a machine without a desktop. The agent
// registers for the service's process alone.
#include <sys/types.h>

#include <memory>
#include <string>

namespace tarnwick::platform {

class OwnerAgent {
 public:
  struct Options {
    // Always an absolute path: never looked up on PATH.
    std::string program = "/usr/bin/pkttyagent";
    // How long the agent may take to register before the request goes on without it.
    double registerSeconds = 5;
  };

  // Starts the agent for `subject` ("pid,start-time" of the service's process) on this process's
  // terminal and waits until it has registered. Nothing when standard input is no terminal, or the
  // agent cannot be started or does not register in time: the owner is then not asked, and the
  // answer stays no.
  static std::unique_ptr<OwnerAgent> start(const std::string& subject, const Options& options);
  static std::unique_ptr<OwnerAgent> start(const std::string& subject) { return start(subject, Options{}); }
  // Ends the agent and waits for it.
  ~OwnerAgent();
  OwnerAgent(const OwnerAgent&) = delete;
  OwnerAgent& operator=(const OwnerAgent&) = delete;

  pid_t pid() const { return pid_; }

 private:
  explicit OwnerAgent(pid_t pid) : pid_(pid) {}
  pid_t pid_;
};

}  // namespace tarnwick::platform
