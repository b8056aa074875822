#pragma once
// git and gh as the team runs and the project tools run them: /usr/bin/git in a folder, never
// prompting, the usual program folders searched first, 60 seconds at most; gh from fixed places.
// No state; blocking.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/ProjectChanges.hpp"

namespace tarnwick {

struct ProjectGit {
  struct Result {
    int status = 0;       // the program's exit code (9 after the time limit)
    std::string output;   // standard output and standard error together, invalid UTF-8 repaired
    bool capped = false;  // the output was longer than the limit asked for and the program was stopped
  };

  static constexpr double kTimeLimit = 60;
  // gh talks to GitHub; a sign-in or a network that hangs must not hold a request for ever.
  static constexpr double kPullRequestLimit = 120;

  // The service's own environment with PATH led by /opt/homebrew/bin, /usr/local/bin, /usr/bin and /bin,
  // and GIT_TERMINAL_PROMPT=0.
  static std::map<std::string, std::string> environment();

  // Runs `git -C folder arguments...` to its end, with nothing on its input and GIT_OPTIONAL_LOCKS=0. Throws
  // IntegrationError "Could not run git. Check that it is installed." when git cannot be started. Blocks the calling
  // thread: in the service, a pool thread (an actor's strand or the blocking pool), never a network
  // thread. Past `outputLimit` bytes git is stopped and the output cut there (Result::capped).
  static Result git(const std::vector<std::string>& arguments, const std::string& folder,
                    std::optional<size_t> outputLimit = std::nullopt);

  // GitHub's gh: the first executable of /opt/homebrew/bin/gh, /usr/local/bin/gh and /usr/bin/gh, or
  // of the absolute entries of TARNWICK_GH_PATHS (":"-separated) in this process's environment when
  // that is set. The search path is never consulted.
  static std::optional<std::string> gh();

  // Runs `program arguments...` in `folder` with environment() and GH_PROMPT_DISABLED=1, killing it
  // and everything it started after `timeLimit` seconds. Throws as git does.
  static Result run(const std::string& program, const std::vector<std::string>& arguments, const std::string& folder,
                    double timeLimit = kPullRequestLimit);

  // The uncommitted changes of the repository that holds `at`. Throws IntegrationError "This folder
  // isn't a git repository." outside one.
  static ProjectChanges changes(const std::string& at);
  // Stages everything and commits it with the trimmed `message`; the new commit's short hash.
  static std::string commit(const std::string& at, const std::string& message);
  // Pushes the branch to origin and answers the address of its open pull request, made when there is
  // none. `ghLimit` bounds each gh call.
  static std::string openPR(const std::string& at, double ghLimit = kPullRequestLimit);
};

}  // namespace tarnwick
