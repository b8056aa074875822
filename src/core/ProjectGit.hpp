#pragma once
// git as the team runs and the project tools run it: /usr/bin/git in a folder, never prompting, the
// usual program folders searched first, 60 seconds at most. No state; blocking.
#include <map>
#include <string>
#include <vector>

namespace tarnwick {

struct ProjectGit {
  struct Result {
    int status = 0;      // git's exit code (9 after the time limit)
    std::string output;  // standard output and standard error together, invalid UTF-8 repaired
  };

  static constexpr double kTimeLimit = 60;

  // The service's own environment with PATH led by /opt/homebrew/bin, /usr/local/bin, /usr/bin and /bin,
  // and GIT_TERMINAL_PROMPT=0.
  static std::map<std::string, std::string> environment();

  // Runs `git -C folder arguments...` to its end, with nothing on its input. Throws IntegrationError
  // "Could not run git. Check that it is installed." when git cannot be started. Blocks the calling
  // thread: in the service, a pool thread (an actor's strand or the blocking pool), never a network
  // thread.
  static Result git(const std::vector<std::string>& arguments, const std::string& folder);
};

}  // namespace tarnwick
