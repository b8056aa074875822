#include "platform/OwnerAuth.hpp"

#include <unistd.h>

#include <exception>
#include <vector>

#include "base/Actor.hpp"
#include "base/Files.hpp"
#include "base/Process.hpp"
#include "platform/Listeners.hpp"

namespace tarnwick::platform {

namespace {

// "pid,start-time,uid": polkit then refuses a check for a process that has since been replaced by
// another one with the same id. Just the pid when /proc cannot say.
std::string subject() {
  std::string pid = std::to_string(::getpid());
  std::optional<std::string> stat;
  try {
    stat = files::read("/proc/self/stat");
  } catch (const std::exception&) {  // expected: just the pid then
  }
  auto started = stat ? Listeners::startTime(*stat) : std::nullopt;
  if (!started) return pid;
  return pid + "," + *started + "," + std::to_string(::getuid());
}

}  // namespace

OwnerAuth::OwnerAuth() : OwnerAuth(Options{}) {}
OwnerAuth::OwnerAuth(Options options) : options_(std::move(options)) {
  if (options_.actionID.empty()) options_.actionID = actionID(::getuid());
}

std::string OwnerAuth::actionID(uid_t uid) { return std::string(kActionPrefix) + std::to_string(uid); }

std::string OwnerAuth::policyFile(uid_t uid) { return actionID(uid) + ".policy"; }

std::string OwnerAuth::policy(uid_t uid) {
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE policyconfig PUBLIC "-//freedesktop//DTD PolicyKit Policy Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/PolicyKit/1/policyconfig.dtd">
<policyconfig>
  <vendor>Tarnwick</vendor>
  <action id=")" +
         actionID(uid) + R"(">
    <description>Confirm an agent's request as the owner of this computer</description>
    <message>Tarnwick wants to $(reason)</message>
    <defaults>
      <allow_any>auth_self</allow_any>
      <allow_inactive>auth_self</allow_inactive>
      <allow_active>auth_self</allow_active>
    </defaults>
    <annotate key="org.freedesktop.policykit.owner">unix-user:)" +
         std::to_string(uid) + R"(</annotate>
  </action>
</policyconfig>
)";
}

std::vector<std::string> OwnerAuth::arguments(const std::string& reason) const {
  return {"--action-id", options_.actionID, "--process", subject(), "--allow-user-interaction",
          "--detail",    "reason",          reason};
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
