#include "core/ProjectGit.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>

#include "base/Errors.hpp"
#include "base/Process.hpp"
#include "base/Text.hpp"

namespace tarnwick {

namespace {

constexpr size_t kShownOutput = 300;

bool executableFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The whitespace-separated words of `s`, in order.
std::vector<std::string> wordsOf(std::string_view s) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t start = i;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i > start) words.emplace_back(s.substr(start, i - start));
  }
  return words;
}

}  // namespace

std::map<std::string, std::string> ProjectGit::environment() {
  auto environment = process::currentEnvironment();
  std::string path = "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin";
  if (auto own = environment.find("PATH"); own != environment.end()) path += ":" + own->second;
  environment["PATH"] = path;
  environment["GIT_TERMINAL_PROMPT"] = "0";
  return environment;
}

ProjectGit::Result ProjectGit::git(const std::vector<std::string>& arguments, const std::string& folder,
                                   std::optional<size_t> outputLimit) {
  std::vector<std::string> args{"-C", folder};
  args.insert(args.end(), arguments.begin(), arguments.end());
  process::Options options;
  auto env = environment();
  // Reading never takes index.lock (status would, to refresh the index): an agent's own git in the
  // same repository must not find it held.
  env["GIT_OPTIONAL_LOCKS"] = "0";
  options.environment = std::move(env);
  options.timeout = kTimeLimit;
  options.outputLimit = outputLimit;
  // Nothing on its input: a git that reads it (an editor, a credential helper) ends at once.
  options.input = "";
  auto ran = process::run("/usr/bin/git", args, options);
  return Result{ran.status, text::sanitizeUtf8(ran.output), ran.capped};
}

std::optional<std::string> ProjectGit::gh() {
  std::vector<std::string> places{"/opt/homebrew/bin/gh", "/usr/local/bin/gh", "/usr/bin/gh"};
  if (const char* given = std::getenv("TARNWICK_GH_PATHS")) places = process::absoluteFolders(given);
  for (const auto& place : places)
    if (executableFile(place)) return place;
  return std::nullopt;
}

ProjectGit::Result ProjectGit::run(const std::string& program, const std::vector<std::string>& arguments,
                                   const std::string& folder, double timeLimit) {
  process::Options options;
  auto env = environment();
  env["GH_PROMPT_DISABLED"] = "1";
  options.environment = std::move(env);
  options.cwd = folder;
  options.timeout = timeLimit;
  options.input = "";
  auto ran = process::run(program, arguments, options);
  return Result{ran.status, text::sanitizeUtf8(ran.output), ran.capped};
}

std::string ProjectGit::commit(const std::string& at, const std::string& message) {
  std::string trimmed = text::trimWhitespaceAndNewlines(message);
  if (trimmed.empty()) throw IntegrationError("Write a short commit message first.");
  auto staged = git({"add", "-A"}, at);
  if (staged.status != 0) throw IntegrationError("git couldn't stage the changes.");
  // The message is one argument after -m, so one starting with "-" is never read as an option.
  auto committed = git({"commit", "-m", trimmed}, at);
  if (committed.status != 0) {
    if (committed.output.find("nothing to commit") != std::string::npos)
      throw IntegrationError("There's nothing to commit.");
    throw IntegrationError("git couldn't commit: " + text::prefix(committed.output, kShownOutput));
  }
  auto head = git({"rev-parse", "--short", "HEAD"}, at);
  return text::trimWhitespaceAndNewlines(head.output);
}

std::string ProjectGit::openPR(const std::string& at, double ghLimit) {
  auto program = gh();
  if (!program) throw IntegrationError("Install GitHub's gh tool on your Mac to open pull requests.");
  auto pushed = git({"push", "-u", "origin", "HEAD"}, at);
  if (pushed.status != 0) throw IntegrationError("git couldn't push: " + text::prefix(pushed.output, kShownOutput));
  // Only an open pull request is the branch's current one: a merged or closed one must not be
  // reported as if the new commits had one.
  auto viewed =
      run(*program, {"pr", "view", "--json", "url,state", "--jq", "select(.state == \"OPEN\") | .url"}, at, ghLimit);
  std::string shown = text::trimWhitespaceAndNewlines(viewed.output);
  if (viewed.status == 0 && shown.starts_with("https://")) return shown;
  auto created = run(*program, {"pr", "create", "--fill"}, at, ghLimit);
  if (created.status == 0) {
    auto words = wordsOf(created.output);
    for (auto it = words.rbegin(); it != words.rend(); ++it)
      if (it->starts_with("https://")) return *it;
  }
  throw IntegrationError("gh couldn't open the pull request: " + text::prefix(created.output, kShownOutput));
}

}  // namespace tarnwick
