#include "platform/X11Capture.hpp"

#include <time.h>

#include <asio/post.hpp>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "base/Caught.hpp"

#if TARNWICK_HAVE_XCB
#include <xcb/randr.h>
#include <xcb/xcb.h>
#endif

namespace tarnwick::platform {

std::vector<Monitor> monitorsOf(const std::vector<RandrMonitor>& list) {
  std::vector<Monitor> out;
  for (const auto& r : list) {
    if (r.width <= 0 || r.height <= 0) continue;
    Monitor m;
    m.id = r.outputs.empty() ? r.atom : r.outputs.front().first;
    m.name = r.outputs.empty() || r.outputs.front().second.empty() ? r.name : r.outputs.front().second;
    for (const char* panel : {"eDP", "LVDS", "DSI"}) {
      for (const auto& [id, name] : r.outputs) {
        if (name.rfind(panel, 0) == 0) m.builtin = true;
      }
    }
    m.width = r.width;
    m.height = r.height;
    m.pixelWidth = r.width;
    m.pointWidth = r.width;
    m.main = r.primary;
    out.push_back(std::move(m));
  }
  bool anyMain = false;
  for (auto& m : out) {
    if (m.main && anyMain) m.main = false;  // one main display
    anyMain = anyMain || m.main;
  }
  if (!anyMain && !out.empty()) out.front().main = true;
  return out;
}

bool waylandSession() {
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const char* type = std::getenv("XDG_SESSION_TYPE");
  return (wayland && *wayland) || (type && std::strcmp(type, "wayland") == 0);
}

namespace {

#if TARNWICK_HAVE_XCB
// A short connection for one question.
class XcbConnection {
 public:
  explicit XcbConnection(const std::string& display) {
    if (display.empty() || waylandSession()) return;
    c_ = xcb_connect(display.c_str(), nullptr);
    if (c_ && xcb_connection_has_error(c_)) {
      xcb_disconnect(c_);
      c_ = nullptr;
    }
  }
  ~XcbConnection() {
    if (c_) xcb_disconnect(c_);
  }
  XcbConnection(const XcbConnection&) = delete;
  XcbConnection& operator=(const XcbConnection&) = delete;

  xcb_connection_t* get() const { return c_; }
  explicit operator bool() const { return c_ != nullptr; }

  bool has(const char* extension) const {
    auto cookie = xcb_query_extension(c_, static_cast<uint16_t>(std::strlen(extension)), extension);
    auto* reply = xcb_query_extension_reply(c_, cookie, nullptr);
    const bool present = reply && reply->present;
    std::free(reply);
    return present;
  }
  std::optional<xcb_screen_t> screen() const {
    const xcb_setup_t* setup = xcb_get_setup(c_);
    if (!setup) return std::nullopt;
    auto it = xcb_setup_roots_iterator(setup);
    if (!it.rem || !it.data) return std::nullopt;
    return *it.data;
  }
  std::string atomName(xcb_atom_t atom) const {
    auto* reply = xcb_get_atom_name_reply(c_, xcb_get_atom_name(c_, atom), nullptr);
    if (!reply) return {};
    std::string name(xcb_get_atom_name_name(reply), size_t(std::max(0, xcb_get_atom_name_name_length(reply))));
    std::free(reply);
    return name;
  }
  std::string outputName(xcb_randr_output_t output) const {
    auto* reply = xcb_randr_get_output_info_reply(c_, xcb_randr_get_output_info(c_, output, XCB_CURRENT_TIME), nullptr);
    if (!reply) return {};
    const auto* bytes = xcb_randr_get_output_info_name(reply);
    std::string name(reinterpret_cast<const char*>(bytes),
                     size_t(std::max(0, xcb_randr_get_output_info_name_length(reply))));
    std::free(reply);
    return name;
  }

 private:
  xcb_connection_t* c_ = nullptr;
};

std::vector<RandrMonitor> randrMonitors(const XcbConnection& x) {
  std::vector<RandrMonitor> list;
  auto screen = x.screen();
  if (!screen) return list;
  // Without RandR 1.5 monitors, one display: the whole root window.
  RandrMonitor whole;
  whole.atom = screen->root;
  whole.width = screen->width_in_pixels;
  whole.height = screen->height_in_pixels;
  whole.primary = true;
  if (!x.has("RANDR")) return {whole};
  // The server answers a client by the version it said it speaks.
  auto* version = xcb_randr_query_version_reply(x.get(), xcb_randr_query_version(x.get(), 1, 5), nullptr);
  const bool monitors = version && (version->major_version > 1 || version->minor_version >= 5);
  std::free(version);
  if (!monitors) return {whole};
  auto* reply = xcb_randr_get_monitors_reply(x.get(), xcb_randr_get_monitors(x.get(), screen->root, 1), nullptr);
  if (!reply) return list;
  for (auto it = xcb_randr_get_monitors_monitors_iterator(reply); it.rem; xcb_randr_monitor_info_next(&it)) {
    const xcb_randr_monitor_info_t* info = it.data;
    RandrMonitor m;
    m.atom = info->name;
    m.name = x.atomName(info->name);
    m.width = info->width;
    m.height = info->height;
    m.primary = info->primary != 0;
    const xcb_randr_output_t* outputs = xcb_randr_monitor_info_outputs(info);
    const int count = xcb_randr_monitor_info_outputs_length(info);
    for (int i = 0; outputs && i < count; ++i) m.outputs.emplace_back(outputs[i], x.outputName(outputs[i]));
    list.push_back(std::move(m));
  }
  std::free(reply);
  return list;
}
#endif

std::string displayName(const std::optional<std::string>& display) {
  if (display) return *display;
  const char* env = std::getenv("DISPLAY");
  return env ? env : "";
}

}  // namespace

X11Capture::X11Capture(std::optional<std::string> display)
    : display_(displayName(display)), work_(asio::make_work_guard(queue_)), thread_([this] {
        // "dev.mirrow.screen": frames and the jobs posted for the screen service, in order.
        for (;;) {
          try {
            queue_.run();
            return;
          } catch (...) {
            logCaught("screen: a capture job");
          }
        }
      }) {}

X11Capture::~X11Capture() {
  work_.reset();
  queue_.stop();
  if (thread_.joinable()) thread_.join();
}

std::vector<Monitor> X11Capture::monitors() {
#if TARNWICK_HAVE_XCB
  XcbConnection x(display_);
  if (!x) return {};
  return monitorsOf(randrMonitors(x));
#else
  return {};
#endif
}

uint32_t X11Capture::mainDisplay() {
  auto list = monitors();
  for (const auto& m : list) {
    if (m.main) return m.id;
  }
  return 0;
}

bool X11Capture::canSee() {
#if TARNWICK_HAVE_XCB
  XcbConnection x(display_);
  return x && x.screen() && x.has("DAMAGE") && x.has("XFIXES");
#else
  return false;
#endif
}

bool X11Capture::canControl() {
#if TARNWICK_HAVE_XCB
  XcbConnection x(display_);
  return x && x.has("XTEST");
#else
  return false;
#endif
}

bool X11Capture::asleep(uint32_t) { return false; }

void X11Capture::wake() {}

std::shared_ptr<CaptureStream> X11Capture::start(uint32_t, int, int, Handlers) {
  throw std::runtime_error("capturing an X11 display is not built yet");
}

void X11Capture::post(std::function<void()> job) { asio::post(queue_, std::move(job)); }

int64_t X11Capture::now() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1'000'000 + t.tv_nsec / 1000;
}

}  // namespace tarnwick::platform
