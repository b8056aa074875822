#include "cli/ServiceCommands.hpp"

#include <cstdlib>
#include <limits>
#include <string>

#include "base/Numbers.hpp"
#include "base/Process.hpp"
#include "base/Text.hpp"
#include "cli/ExitStatus.hpp"
#include "cli/Report.hpp"
#include "client/ServiceClient.hpp"
#include "core/Config.hpp"
#include "platform/Accessibility.hpp"
#include "server/ExecutableWatch.hpp"
#include "setup/AgentConnector.hpp"
#include "setup/SetupStatus.hpp"
#include "setup/SystemIntegration.hpp"

namespace tarnwick::serviceCommands {

namespace fs = std::filesystem;

namespace {

SystemIntegration integration() {
  return SystemIntegration(SystemIntegration::fromEnvironment(process::currentEnvironment()));
}

// Runs on the executable watch's pass just before the process ends: systemctl is waited for right
// there, as nothing else of the service matters any more.
asio::awaitable<void> removeSignInService(std::string executable, std::string home) {
  integration().removeService(executable, home);
  co_return;
}

}  // namespace

int install(const fs::path& home) {
  // The kernel's path of this program: absolute, standardized, every link resolved.
  const std::string binary = fs::canonical("/proc/self/exe").string();
  std::optional<std::string_view> devService;
  if (const char* value = std::getenv("TARNWICK_DEV_SERVICE")) devService = value;
  auto system = integration();
  system.install(binary, home, devService);
  auto staged = system.installConfirmation(home);
  report::out("The Tarnwick service is installed and will start when you sign in.");
  if (staged) report::out(*staged);
  return exitStatus::success;
}

int uninstall(const fs::path& home) {
  integration().uninstall(home);
  report::out("The Tarnwick service is uninstalled.");
  return exitStatus::success;
}

int setupStatus(const CLIArguments& a, const fs::path& home, const Config& config, const ServiceClient& client) {
  auto status = SetupStatus::read(AgentConnector::forProgram(home), config, client);
  if (a.json) {
    report::printJSON(status);
    return exitStatus::success;
  }
  report::out(status.lines());
  return exitStatus::success;
}

namespace {

// The words of a desktop prompt, read by a child of this same program (`prompt-words`): the
// accessibility library may end the process that uses it, and must not take the service along.
std::string promptWords(int32_t pid) {
  auto self = executable::own();
  if (!self) return {};
  process::Options run;
  run.timeout = kPromptWordsSeconds;
  run.outputOnly = true;
  run.outputLimit = 64 * 1024;
  auto result = process::run(*self, {std::string(kPromptWordsCommand), std::to_string(pid)}, run);
  if (result.timedOut || result.capped || result.status != 0) return {};
  return text::trimWhitespaceAndNewlines(result.output);
}

}  // namespace

int printPromptWords(std::string_view pid) {
  auto number = numbers::parseInt64(pid);
  if (!number || *number <= 0 || *number > std::numeric_limits<int32_t>::max()) return exitStatus::failure;
  std::string words = platform::accessibility::words(static_cast<int32_t>(*number));
  if (!words.empty()) report::out(words);
  return exitStatus::success;
}

Composition::Options serveOptions() {
  Composition::Options options;
  options.removeService = removeSignInService;
  options.promptWords = promptWords;
  if (const char* pause = std::getenv("TARNWICK_APP_WATCH_SECONDS")) {
    char* end = nullptr;
    double seconds = std::strtod(pause, &end);
    if (end != pause && *end == 0 && seconds >= 0.05 && seconds <= 60) options.appWatchPeriod = seconds;
  }
  return options;
}

}  // namespace tarnwick::serviceCommands
