#pragma once
// The background service as a systemd user unit: the unit file's text and the reading of it back.
// It is a sign-in agent, as on the Mac: started by the user's service manager when they sign in,
// restarted whenever it ends, its output appended to ~/.tarnwick/daemon.log. No lingering.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::platform {

class LaunchAgent {
 public:
  static constexpr std::string_view kLabel = "dev.mirrow.daemon";
  static constexpr std::string_view kUnitName = "dev.mirrow.daemon.service";
  static constexpr std::string_view kBundle = "dev.mirrow.mac";
  // Seconds between a stop and the restart (launchd's throttle).
  static constexpr int kRestartSeconds = 10;

  // home/.config/systemd/user/dev.mirrow.daemon.service
  static std::filesystem::path unitFile(const std::filesystem::path& home);
  // home/.tarnwick/daemon.log
  static std::filesystem::path logFile(const std::filesystem::path& home);

  // Whether the service manager can start a program at this path: systemd refuses an executable with
  // a quote, a backslash or a control character.
  static bool startable(std::string_view path);
  // The unit running `binary serve`, output and errors appended to `log`. The paths must be
  // startable().
  static std::string unit(const std::string& binary, const std::string& log);

  // The words of an ExecStart value as the service manager splits them: white space apart, double
  // or single quotes grouping, "%%" one "%", "$$" one "$" past the program (whose "$" is literal).
  // Nothing when the quoting is unbalanced or another specifier or an escape appears.
  static std::optional<std::vector<std::string>> splitCommand(std::string_view value);
  // The program of the unit text's ExecStart; nothing when it has none or it cannot be read.
  static std::optional<std::string> program(std::string_view unitText);
};

}  // namespace tarnwick::platform
