// Xlib and its screen-saver extension, loaded the first time the idle time is asked (see
// base/OnDemand.hpp).
#if TARNWICK_HAVE_XSS
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

#include "base/OnDemand.hpp"

namespace {

constexpr const char* kX11 = "libX11.so.6";
constexpr const char* kXss = "libXss.so.1";

}  // namespace

TARNWICK_ON_DEMAND(kX11, Display*, XOpenDisplay, (_Xconst char* name), (name), nullptr)
TARNWICK_ON_DEMAND(kX11, int, XCloseDisplay, (Display * d), (d), 0)
TARNWICK_ON_DEMAND(kX11, int, XFree, (void* p), (p), 0)
TARNWICK_ON_DEMAND(kX11, void, XSetIOErrorExitHandler, (Display * d, XIOErrorExitHandler h, void* data), (d, h, data), )
TARNWICK_ON_DEMAND(kXss, Bool, XScreenSaverQueryExtension, (Display * d, int* event, int* error), (d, event, error),
                   False)
TARNWICK_ON_DEMAND(kXss, XScreenSaverInfo*, XScreenSaverAllocInfo, (), (), nullptr)
TARNWICK_ON_DEMAND(kXss, Status, XScreenSaverQueryInfo, (Display * d, Drawable w, XScreenSaverInfo* info), (d, w, info),
                   0)

#include "platform/XlibUndefine.hpp"
#endif
