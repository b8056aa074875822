#pragma once
// Handing URLs to the desktop: the registered handler of a URL scheme stands for "the app is
// installed", and xdg-open for asking the desktop to open the URL.
#include <string>
#include <string_view>

namespace tarnwick::platform {

class Workspace {
 public:
  virtual ~Workspace() = default;
  // Whether an application is registered for URLs of this scheme ("claude", "codex").
  virtual bool handlesScheme(std::string_view scheme) const;
  // Hands the URL to the desktop and waits for the opener, at most `limit` seconds; its exit status
  // (the signal number when it had to be stopped). Throws IntegrationError when it cannot be started.
  // Blocking: call it from the blocking pool.
  virtual int open(const std::string& url, double limit = 10) const;
};

}  // namespace tarnwick::platform
