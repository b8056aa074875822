#pragma once
// The background service as the user's sign-in service: who may run it, its unit file, installing
// and removing it through the user's service manager (`systemctl --user`), and the removal the
// running service performs once its own program has been deleted. The owner's confirmation is set
// up beside it: polkit's per-user action, written where polkit reads it, or staged for the
// administrator to put there. Pairing a phone over Tailscale Serve, with its QR code for the terminal,
// lives here too (Pairing.cpp, TerminalQR.cpp).
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/Date.hpp"
#include "base/JsonFields.hpp"
#include "base/Process.hpp"

namespace tarnwick {

class AgentConnector;
struct Config;
class ServiceClient;

// What pairing shows: the service address on the tailnet, the one-time code, the link the QR code
// carries and the end of the code's validity.
struct PairPresentation {
  std::string url;
  std::string code;
  std::string link;
  Date expiresAt;

  static constexpr auto jsonFields = json::fields(
      json::field("url", &PairPresentation::url), json::field("code", &PairPresentation::code),
      json::field("link", &PairPresentation::link), json::field("expiresAt", &PairPresentation::expiresAt));
  friend bool operator==(const PairPresentation&, const PairPresentation&) = default;
};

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

  // --- Tailscale Serve and pairing ---------------------------------------------------------------

  // The first executable "tailscale" in the absolute folders of `pathVariable` (a relative entry would
  // count from wherever the command runs), then the fixed places; IntegrationError kInstallTailscale.
  static std::string tailscaleExecutable(std::optional<std::string_view> pathVariable);
  // The same for this process's PATH.
  static std::string tailscaleExecutable();
  // Reads `tailscale serve status --json`: nothing when port 8443 is free, true when it publishes
  // exactly http://127.0.0.1:<port>, false when something else holds it. Bytes that are no JSON throw
  // DecodeError; settings of the wrong shape IntegrationError kServeUnreadable.
  static std::optional<bool> inspectServe(std::string_view bytes, uint16_t port);
  struct PairingURL {
    std::string service;  // "https://<name>:8443"
    std::string link;     // "mirrow://pair?u=…&c=…&n=…"
  };
  // IntegrationError kInvalidDNSName for a name that is empty once its outer dots are gone or holds
  // anything but ASCII letters, digits, "-" and ".".
  static PairingURL pairingURL(const Config& config, std::string_view dnsName, std::string_view code);
  // Runs tailscale with its arguments; `outputOnly` for the runs whose standard output is parsed.
  using PairRunner =
      std::function<process::Result(const std::string& program, const std::vector<std::string>& args, bool outputOnly)>;
  // process::run with a 5 s limit and no environment of its own.
  static PairRunner pairRunner();
  // Held around the code request: the owner's text agent, since the service asks its owner first.
  using AroundCode = std::function<std::shared_ptr<void>()>;
  // Publishes the service on port 8443 of the tailnet name when the port is free, asks the service for
  // a code and records the address as the public one. Refusals before Serve is changed leave
  // Tailscale's settings as they were.
  static PairPresentation preparePair(const Config& config, const ServiceClient& client,
                                      const std::filesystem::path& home, std::optional<std::string> executable,
                                      const PairRunner& runner = pairRunner(), const AroundCode& around = {});
  // preparePair with the PATH's tailscale, then the terminal text: the QR code, the address, the code.
  static std::string pair(const Config& config, const ServiceClient& client, const std::filesystem::path& home,
                          const AroundCode& around = {});
  static constexpr double kPairRunnerLimit = 5;
  static constexpr double kCodeRequestLimit = 130;

  // --- the terminal QR code ----------------------------------------------------------------------

  // `text`'s UTF-8 bytes as a QR code (8-bit mode, level M) drawn by terminalQR; IntegrationError
  // with the texts below.
  static std::string qrTerminal(std::string_view text);
  // An RGBA bitmap as terminal text: two pixel rows per line in half blocks, four blank cells and two
  // blank lines around it, each line black on bright white and reset at its end. A pixel is dark when
  // its red byte is below 128. `pixels` holds height × bytesPerRow bytes.
  static std::string terminalQR(int width, int height, std::span<const uint8_t> pixels, size_t bytesPerRow);
  // terminalQR of a bitmap that is neither all light nor all dark; else IntegrationError kQRBlank.
  static std::string drawnQR(int width, int height, std::span<const uint8_t> pixels, size_t bytesPerRow);

  static constexpr std::string_view kInstallTailscale = "Install Tailscale and sign in before pairing Tarnwick.";
  static constexpr std::string_view kServeUnreadable =
      "Could not read Tailscale Serve settings. No settings were changed.";
  static constexpr std::string_view kPortTaken =
      "Tailscale port 8443 already has another setting. No settings were changed.";
  static constexpr std::string_view kNoDNSName =
      "Could not read this Mac's Tailscale DNS name. Check that Tailscale is signed in.";
  static constexpr std::string_view kInvalidDNSName = "Tailscale did not provide a valid Mac DNS name.";
  static constexpr std::string_view kServeFailed =
      "Could not enable Tarnwick on Tailscale port 8443. Check Tailscale Serve settings.";
  // Added to kServeFailed when Tailscale refused the change for want of operator rights.
  static constexpr std::string_view kOperatorLine = "On Linux, allow it once with: sudo tailscale set --operator=$USER";
  static constexpr std::string_view kQRCreate = "Could not create the pairing code.";
  static constexpr std::string_view kQRRender = "Could not render the pairing code image.";
  static constexpr std::string_view kQRPixels = "Could not read the pairing code pixels.";
  static constexpr std::string_view kQRBlank = "Could not render the pairing code. Try again from a Mac terminal.";

 private:
  // `systemctl --user <words…> `: its exit status. Throws IntegrationError when it cannot be run.
  int systemctl(std::vector<std::string> words) const;
  Options options_;
};

}  // namespace tarnwick
