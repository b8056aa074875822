#include "platform/OwnerAuth.hpp"

#include <unistd.h>

#include <exception>
#include <fstream>
#include <sstream>
#include <vector>

#include "base/Actor.hpp"
#include "base/Process.hpp"

namespace tarnwick::platform {

namespace {

// "pid,start-time,uid": polkit then refuses a check for a process that has since been replaced by
// another one with the same id. Just the pid when /proc cannot say.
std::string subject() {
  std::string pid = std::to_string(::getpid());
  std::ifstream in("/proc/self/stat");
  std::stringstream buffer;
  buffer << in.rdbuf();
  std::string stat = buffer.str();
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return pid;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  // Fields after the command name start at the third ("state"); the start time is the 22nd.
  for (int index = 3; fields >> field; ++index) {
    if (index == 22) return pid + "," + field + "," + std::to_string(::getuid());
  }
  return pid;
}

}  // namespace

OwnerAuth::OwnerAuth() : OwnerAuth(Options{}) {}
OwnerAuth::OwnerAuth(Options options) : options_(std::move(options)) {}

std::vector<std::string> OwnerAuth::arguments(const std::string& reason) const {
  return {"--action-id", options_.actionID, "--process", subject(), "--allow-user-interaction",
          "--details",   "reason",          reason};
}

bool OwnerAuth::confirm(const std::string& reason) const {
  if (options_.program.empty() || options_.program.front() != '/') return false;
  try {
    process::Options run;
    run.timeout = options_.timeoutSeconds;
    // Never the service's own standard input: the prompt goes through the owner's agent only.
    run.input = "";
    auto result = process::run(options_.program, arguments(reason), run);
    return result.status == 0;
  } catch (const std::exception&) {
    return false;
  }
}

// Not a coroutine itself: the lambda is built in an ordinary frame and moved into offload's.
asio::awaitable<bool> OwnerAuth::confirmAsync(Executor blocking, std::string reason) const {
  auto ask = [self = *this, reason = std::move(reason)] { return self.confirm(reason); };
  return offload(std::move(blocking), std::move(ask));
}

}  // namespace tarnwick::platform
