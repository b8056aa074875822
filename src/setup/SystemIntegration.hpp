#pragma once
// The background service as the user's sign-in service: who may run it, its unit file, installing
// and removing it through the user's service manager (`systemctl --user`), and the removal the
// running service performs once its own program has been deleted. The owner's confirmation is set
// up beside it: polkit's per-user action, written where polkit reads it, or staged for the
// administrator to put there.
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Process.hpp"

namespace tarnwick {

class AgentConnector;

class SystemIntegration {
 public:
  struct Options {
    // The service manager's client, an absolute path; see systemctlFrom().
    std::string systemctl = "/usr/bin/systemctl";
    // Where polkit reads its actions; written there when it can be (root), else staged.
    std::filesystem::path actionsFolder = "/usr/share/polkit-1/actions";
    uid_t uid = 0;
  };
  // The client found in an absolute folder of `environment`'s PATH, else /usr/bin/systemctl; the
  // actions folder from TARNWICK_POLKIT_ACTIONS when set; this process's user.
  static Options fromEnvironment(const std::map<std::string, std::string>& environment);

  explicit SystemIntegration(Options options);

  // True for a standardized path (no "." or ".."; links kept) under /Applications/, /usr/, /opt/ or
  // home/.local/, and otherwise only when `devService` is exactly "1" (TARNWICK_DEV_SERVICE).
  static bool mayRunService(std::string_view executable, const std::filesystem::path& home,
                            std::optional<std::string_view> devService);
  // The unit's text for `binary`, after moving a legacy state folder into place.
  static std::string launchAgent(const std::string& binary, const std::filesystem::path& home);

  // Writes the unit (every time), stops a running service, reloads the manager and enables and
  // starts the unit. Throws IntegrationError with the developer's text, or the system's file error.
  void install(const std::string& binary, const std::filesystem::path& home,
               std::optional<std::string_view> devService) const;
  // Disables and stops the unit, deletes its file, reloads the manager. Succeeds with nothing
  // installed; throws IntegrationError when the service is still running afterwards.
  void uninstall(const std::filesystem::path& home) const;
  // Writes the owner's confirmation policy into the actions folder; when that cannot be written, into
  // home/.tarnwick, and answers the line telling the developer the command that puts it in place.
  std::optional<std::string> installConfirmation(const std::filesystem::path& home) const;

  // Inside the service: when the installed unit starts `executable` (string equality), deletes the
  // unit and has the manager forget and stop it. Another program's unit, or none, is left alone.
  // Never throws.
  void removeService(const std::string& executable, const std::filesystem::path& home) const;

  // After the executable moved or was replaced: brings the installed unit, a stale shell block, the
  // hookups of connected agents that are not current and the extra Claude accounts' server entries
  // along to `binary` (the connector's), only where something is installed and out of date. One line
  // per thing changed or failed, in that order; never throws.
  std::vector<std::string> migrate(const std::string& binary, const std::filesystem::path& home,
                                   std::optional<std::string_view> devService, const AgentConnector& agents) const;

  // The texts.
  static constexpr std::string_view kOnlyApplications =
      "Only Tarnwick in your Applications folder can run the background service. Move Tarnwick to "
      "Applications and open it there.";
  static constexpr std::string_view kUnstartablePath =
      "The service manager cannot start a program whose path holds quotes, backslashes or control characters. "
      "Move Tarnwick to another folder and try again.";
  static constexpr std::string_view kCouldNotStopExisting =
      "Could not stop the existing Tarnwick service. Check your Mac login session and try again.";
  static constexpr std::string_view kCouldNotLoad =
      "Could not load the Tarnwick LaunchAgent. Try running tarnwick install-service from your Mac login session.";
  static constexpr std::string_view kCouldNotStop =
      "Could not stop the Tarnwick service. Check your Mac login session and try again.";

 private:
  // `systemctl --user <words…> `: its exit status. Throws IntegrationError when it cannot be run.
  int systemctl(std::vector<std::string> words) const;
  Options options_;
};

}  // namespace tarnwick
