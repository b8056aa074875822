#pragma once
// The one helper that runs an outside program to completion: no shell, arguments as a vector,
// standard output and error gathered into one buffer in write order.
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::process {

struct Result {
  int status = 0;      // exit code, or the signal number (9 after the time limit)
  std::string output;  // standard output and standard error, as written
};

// The search path every caller that looks up a program uses:
// /opt/homebrew/bin, /usr/local/bin, /usr/bin, /bin, ~/.local/bin, ~/.npm-global/bin.
std::vector<std::string> searchPath();
// The PATH text for searchPath().
std::string searchPathText();
// First executable named `name` in `folders`; empty when none.
std::optional<std::string> find(const std::string& name, const std::vector<std::string>& folders = searchPath());

struct Options {
  // Absent: the child inherits this process's environment; present: exactly this map.
  std::optional<std::map<std::string, std::string>> environment;
  // Absent: no limit; present: SIGKILL to the child (and its process group) after that many seconds.
  std::optional<double> timeout;
  // Absent: the caller's folder.
  std::optional<std::string> cwd;
  // Absent: the child shares the caller's standard input; present: written to the child's input.
  std::optional<std::string> input;
};

// `program` is an absolute path, never looked up. Throws IntegrationError
// "Could not run <name>. Check that it is installed." when it cannot be started. Blocking: call it
// from the blocking pool (offload) inside the service.
Result run(const std::string& program, const std::vector<std::string>& args, const Options& options = {});

// The environment of this process as a map.
std::map<std::string, std::string> currentEnvironment();

}  // namespace tarnwick::process
