#include "platform/ScreenSaver.hpp"

#include <cstdlib>

#include "platform/X11Capture.hpp"

#if TARNWICK_HAVE_XCB
#include <xcb/screensaver.h>
#include <xcb/xcb.h>
#endif

namespace tarnwick::platform {

#if TARNWICK_HAVE_XCB

namespace {

std::string nameOf(const std::string& display) {
  return displayName(display.empty() ? std::nullopt : std::optional<std::string>(display));
}

}  // namespace

bool activateScreenSaver(const std::string& display) {
  xcb_connection_t* c = connectDisplay(nameOf(display));
  if (!c) return false;
  xcb_generic_error_t* error = xcb_request_check(c, xcb_force_screen_saver(c, XCB_SCREEN_SAVER_ACTIVE));
  const bool done = error == nullptr && !xcb_connection_has_error(c);
  std::free(error);
  xcb_disconnect(c);
  return done;
}

std::optional<bool> screenSaverOn(const std::string& display) {
  xcb_connection_t* c = connectDisplay(nameOf(display));
  if (!c) return std::nullopt;
  std::optional<bool> out;
  const xcb_setup_t* setup = xcb_get_setup(c);
  auto roots = setup ? xcb_setup_roots_iterator(setup) : xcb_screen_iterator_t{};
  if (roots.rem && roots.data) {
    auto* info = xcb_screensaver_query_info_reply(c, xcb_screensaver_query_info(c, roots.data->root), nullptr);
    if (info) out = info->state == XCB_SCREENSAVER_STATE_ON;
    std::free(info);
  }
  xcb_disconnect(c);
  return out;
}

#else

bool activateScreenSaver(const std::string&) { return false; }
std::optional<bool> screenSaverOn(const std::string&) { return std::nullopt; }

#endif

}  // namespace tarnwick::platform
