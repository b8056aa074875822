#include "tools/Unattended.hpp"

#include <exception>

#include "base/Process.hpp"
#include "base/Text.hpp"

namespace tarnwick::vesk {

namespace {

// git as the project tools run it: never prompting, found on the usual folders first, 60 s at most.
std::optional<process::Result> git(const std::vector<std::string>& arguments, const std::string& folder) {
  auto environment = process::currentEnvironment();
  std::string path = "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin";
  if (auto own = environment.find("PATH"); own != environment.end()) path += ":" + own->second;
  environment["PATH"] = path;
  environment["GIT_TERMINAL_PROMPT"] = "0";
  std::vector<std::string> args{"-C", folder};
  args.insert(args.end(), arguments.begin(), arguments.end());
  process::Options options;
  options.environment = std::move(environment);
  options.timeout = 60;
  options.input = "";
  try {
    return process::run("/usr/bin/git", args, options);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::vector<std::string> unattended(Agent agent, const std::optional<std::string>& folder) {
  if (agent != Agent::codex) return {};
  std::vector<std::string> out{"-c", kApproveTools};
  if (!folder) return out;
  auto result = git({"rev-parse", "--path-format=absolute", "--git-common-dir"}, *folder);
  if (!result || result->status != 0) return out;
  std::string common = text::trimWhitespaceAndNewlines(text::sanitizeUtf8(result->output));
  bool inside = common.rfind(*folder + "/", 0) == 0;
  if (!common.starts_with("/") || common.find('"') != std::string::npos || inside) return out;
  out.push_back("-c");
  out.push_back("sandbox_workspace_write.writable_roots=[\"" + common + "\"]");
  return out;
}

}  // namespace tarnwick::vesk
