#include "core/ProjectGit.hpp"

#include "base/Process.hpp"
#include "base/Text.hpp"

namespace tarnwick {

std::map<std::string, std::string> ProjectGit::environment() {
  auto environment = process::currentEnvironment();
  std::string path = "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin";
  if (auto own = environment.find("PATH"); own != environment.end()) path += ":" + own->second;
  environment["PATH"] = path;
  environment["GIT_TERMINAL_PROMPT"] = "0";
  return environment;
}

ProjectGit::Result ProjectGit::git(const std::vector<std::string>& arguments, const std::string& folder) {
  std::vector<std::string> args{"-C", folder};
  args.insert(args.end(), arguments.begin(), arguments.end());
  process::Options options;
  options.environment = environment();
  options.timeout = kTimeLimit;
  // Nothing on its input: a git that reads it (an editor, a credential helper) ends at once.
  options.input = "";
  auto ran = process::run("/usr/bin/git", args, options);
  return Result{ran.status, text::sanitizeUtf8(ran.output)};
}

}  // namespace tarnwick
