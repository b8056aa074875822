#include "platform/IdleTime.hpp"

#include <cstdlib>
#include <mutex>

#if TARNWICK_HAVE_XSS
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>
#endif

namespace tarnwick::platform {

#if TARNWICK_HAVE_XSS
namespace {

// Xlib exits the process after an I/O error unless the display has an exit handler that returns;
// a display server going away must never take the service with it.
void keepRunning(Display*, void* broken) { *static_cast<bool*>(broken) = true; }

}  // namespace
#endif

std::optional<double> idleSecondsOn(const std::string& display) {
#if TARNWICK_HAVE_XSS
  if (display.empty()) return std::nullopt;
  // Xlib keeps process-wide state; one query at a time keeps us clear of it without XInitThreads.
  static std::mutex mu;
  std::lock_guard lock(mu);
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return std::nullopt;
  bool broken = false;
  XSetIOErrorExitHandler(dpy, keepRunning, &broken);
  std::optional<double> out;
  int eventBase = 0, errorBase = 0;
  if (XScreenSaverQueryExtension(dpy, &eventBase, &errorBase) && !broken) {
    if (XScreenSaverInfo* info = XScreenSaverAllocInfo()) {
      if (XScreenSaverQueryInfo(dpy, DefaultRootWindow(dpy), info) && !broken)
        out = static_cast<double>(info->idle) / 1000.0;
      XFree(info);
    }
  }
  // A connection that failed cannot be closed cleanly; leaving it is the lesser harm.
  if (!broken) XCloseDisplay(dpy);
  return broken ? std::nullopt : out;
#else
  (void)display;
  return std::nullopt;
#endif
}

std::optional<double> idleSeconds() {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return std::nullopt;
  return idleSecondsOn(display);
}

void IdleSampler::sample() {
  std::optional<double> now = source_ ? source_() : std::nullopt;
  seconds_.store(now && *now >= 0 ? *now : -1.0);
}

std::optional<double> IdleSampler::last() const {
  double s = seconds_.load();
  if (s < 0) return std::nullopt;
  return s;
}

}  // namespace tarnwick::platform

#if TARNWICK_HAVE_XSS
#include "platform/XlibUndefine.hpp"
#endif
