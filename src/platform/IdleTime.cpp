#include "platform/IdleTime.hpp"

#include <cstdlib>
#include <mutex>

#if TARNWICK_HAVE_XCB
#include <xcb/screensaver.h>
#include <xcb/xcb.h>

#include "platform/X11Capture.hpp"
#elif TARNWICK_HAVE_XSS
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>
#endif

namespace tarnwick::platform {

#if !TARNWICK_HAVE_XCB && TARNWICK_HAVE_XSS
namespace {

// Xlib exits the process after an I/O error unless the display has an exit handler that returns;
// a display server going away must never take the service with it.
void keepRunning(Display*, void* broken) { *static_cast<bool*>(broken) = true; }

}  // namespace
#endif

std::optional<double> idleSecondsOn(const std::string& display) {
#if TARNWICK_HAVE_XCB
  // Over xcb, which reports a server that went away as an error of the connection: Xlib exits the
  // process when the server dies while a display is being opened, before any handler can be set.
  // The shared connect tries a refused connection again, as the other X clients of the service do.
  xcb_connection_t* c = connectDisplay(display);
  if (!c) return std::nullopt;
  std::optional<double> out;
  {
    const xcb_setup_t* setup = xcb_get_setup(c);
    auto roots = setup ? xcb_setup_roots_iterator(setup) : xcb_screen_iterator_t{};
    constexpr char kSaver[] = "MIT-SCREEN-SAVER";
    auto* ext = xcb_query_extension_reply(c, xcb_query_extension(c, sizeof kSaver - 1, kSaver), nullptr);
    if (roots.rem && roots.data && ext && ext->present) {
      auto* info = xcb_screensaver_query_info_reply(c, xcb_screensaver_query_info(c, roots.data->root), nullptr);
      if (info) out = static_cast<double>(info->ms_since_user_input) / 1000.0;
      std::free(info);
    }
    std::free(ext);
  }
  xcb_disconnect(c);
  return out;
#elif TARNWICK_HAVE_XSS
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

#if !TARNWICK_HAVE_XCB && TARNWICK_HAVE_XSS
#include "platform/XlibUndefine.hpp"
#endif
