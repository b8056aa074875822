#include "setup/SystemIntegration.hpp"

#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <system_error>

#include "base/Errors.hpp"
#include "base/Files.hpp"
#include "core/Config.hpp"
#include "platform/LaunchAgent.hpp"
#include "platform/OwnerAuth.hpp"

namespace tarnwick {

namespace fs = std::filesystem;
using platform::LaunchAgent;

SystemIntegration::Options SystemIntegration::fromEnvironment(const std::map<std::string, std::string>& environment) {
  Options options;
  options.uid = ::getuid();
  if (auto path = environment.find("PATH"); path != environment.end())
    if (auto found = process::find("systemctl", process::absoluteFolders(path->second))) options.systemctl = *found;
  if (auto actions = environment.find("TARNWICK_POLKIT_ACTIONS");
      actions != environment.end() && !actions->second.empty())
    options.actionsFolder = actions->second;
  return options;
}

SystemIntegration::SystemIntegration(Options options) : options_(std::move(options)) {}

bool SystemIntegration::mayRunService(std::string_view executable, const fs::path& home,
                                      std::optional<std::string_view> devService) {
  const std::string path = files::standardize(executable);
  auto under = [&path](const std::string& folder) { return path.size() > folder.size() && path.starts_with(folder); };
  // The desktop's apps, the system's own prefixes, and the user's own installs.
  if (under("/Applications/") || under("/usr/") || under("/opt/")) return true;
  if (under(files::standardize(home.string()) + "/.local/")) return true;
  return devService && *devService == "1";
}

std::string SystemIntegration::launchAgent(const std::string& binary, const fs::path& home) {
  Config::moveOldFolder(home, home / ".tarnwick");
  return LaunchAgent::unit(binary, LaunchAgent::logFile(home).string());
}

int SystemIntegration::systemctl(std::vector<std::string> words) const {
  words.insert(words.begin(), "--user");
  process::Options run;
  // Never the developer's terminal; no limit, as the manager may take its time with a stop.
  run.input = std::string();
  return process::run(options_.systemctl, words, run).status;
}

void SystemIntegration::install(const std::string& binary, const fs::path& home,
                                std::optional<std::string_view> devService) const {
  if (!mayRunService(binary, home, devService)) throw IntegrationError(std::string(kOnlyApplications));
  const std::string log = LaunchAgent::logFile(home).string();
  if (!LaunchAgent::startable(binary) || !LaunchAgent::startable(log))
    throw IntegrationError(std::string(kUnstartablePath));
  const fs::path unit = LaunchAgent::unitFile(home);
  fs::create_directories(unit.parent_path());
  files::atomicWrite(unit, launchAgent(binary, home), 0644);
  const std::string name(LaunchAgent::kUnitName);
  if (systemctl({"is-active", "--quiet", name}) == 0 && systemctl({"stop", name}) != 0)
    throw IntegrationError(std::string(kCouldNotStopExisting));
  if (systemctl({"daemon-reload"}) != 0 || systemctl({"enable", "--now", name}) != 0)
    throw IntegrationError(std::string(kCouldNotLoad));
}

void SystemIntegration::uninstall(const fs::path& home) const {
  const std::string name(LaunchAgent::kUnitName);
  if (systemctl({"disable", "--now", name}) != 0 && systemctl({"is-active", "--quiet", name}) == 0)
    throw IntegrationError(std::string(kCouldNotStop));
  const fs::path unit = LaunchAgent::unitFile(home);
  std::error_code gone;
  if (fs::symlink_status(unit, gone).type() != fs::file_type::not_found) fs::remove(unit);
  // The manager forgets the unit; with none running (nothing installed) its answer does not matter.
  systemctl({"daemon-reload"});
}

std::optional<std::string> SystemIntegration::installConfirmation(const fs::path& home) const {
  const std::string text = platform::OwnerAuth::policy(options_.uid);
  const std::string name = platform::OwnerAuth::policyFile(options_.uid);
  const fs::path target = options_.actionsFolder / name;
  if (::access(options_.actionsFolder.c_str(), W_OK) == 0) {
    try {
      files::atomicWrite(target, text, 0644);
      return std::nullopt;
    } catch (const std::exception&) {  // expected: staged below for the administrator instead
    }
  }
  const fs::path folder = Config::directory(home);
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
  const fs::path staged = folder / name;
  files::atomicWrite(staged, text, 0644);
  return "To confirm requests as the owner of this computer, polkit needs Tarnwick's policy. Put it in place "
         "with:\nsudo install -m 644 " +
         process::shellWord(staged.string()) + " " + process::shellWord(target.string());
}

void SystemIntegration::removeService(const std::string& executable, const fs::path& home) const {
  try {
    const fs::path unit = LaunchAgent::unitFile(home);
    auto text = files::read(unit);
    if (!text) return;
    auto program = LaunchAgent::program(*text);
    if (!program || *program != executable) return;
    const std::string name(LaunchAgent::kUnitName);
    // Disabled while the file still names the unit, then forgotten; the stop comes last, queued
    // without waiting, since it ends this very process.
    systemctl({"disable", name});
    std::error_code ignored;
    fs::remove(unit, ignored);
    systemctl({"daemon-reload"});
    systemctl({"--no-block", "stop", name});
  } catch (const std::exception&) {  // expected: the service ends either way
  }
}

}  // namespace tarnwick
