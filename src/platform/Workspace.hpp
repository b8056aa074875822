#pragma once
// Handing URLs to the desktop: an app counts as installed when its "<name>.app" is in the apps folder
// (a setting, "/Applications" by default), and xdg-open asks the desktop to open the URL. Scripts for the developer to
// watch (a sign-in, a chat resumed on the Mac) open in a terminal window.
#include <asio/any_io_executor.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::platform {

class Workspace {
 public:
  // The desktop's preferred terminal program.
  static constexpr std::string_view kTerminal = "/usr/bin/x-terminal-emulator";

  // Where the desktop apps are installed, each as "<name>.app".
  static constexpr std::string_view kApplications = "/Applications";

  // `terminal` is the program that opens a terminal window running the command after its "-e".
  // `watch` notices the end of terminal programs that outlive openInTerminal's wait, so they are
  // reaped; none: a thread of this workspace's own, started when first needed.
  explicit Workspace(std::string terminal = std::string(kTerminal),
                     std::string applications = std::string(kApplications),
                     std::optional<asio::any_io_executor> watch = std::nullopt);
  // TARNWICK_TERMINAL, when set and not empty, names the terminal program, and
  // TARNWICK_APPLICATIONS the folder of the desktop apps.
  static Workspace fromEnvironment(std::optional<asio::any_io_executor> watch = std::nullopt);

  // Whether the desktop app "<name>.app" is installed in the apps folder.
  virtual bool hasApp(std::string_view name) const;
  virtual ~Workspace() = default;

  // Hands the URL to the desktop and waits for the opener, at most `limit` seconds; its exit status
  // (the signal number when it had to be stopped). Throws IntegrationError when it cannot be started.
  // Blocking: call it from the blocking pool.
  virtual int open(const std::string& url, double limit = 10) const;
  // Opens a terminal window that runs `script` (the terminal program with "-e" and the script's
  // path), in a session of its own so that it outlives the service; waits at most `limit` seconds for
  // the program to return. False when it ended within that time with a status other than 0 or
  // through a signal: the window did not open. Throws IntegrationError when it cannot be started.
  // Blocking.
  virtual bool openInTerminal(const std::string& script, double limit = 2) const;

 private:
  std::string terminal_;
  std::string applications_;
  std::optional<asio::any_io_executor> watch_;
  // The watch of a workspace given none; copies share it.
  struct OwnWatch;
  std::shared_ptr<OwnWatch> own_;
};

}  // namespace tarnwick::platform
