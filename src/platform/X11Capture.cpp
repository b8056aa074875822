#include "platform/X11Capture.hpp"

#include <libyuv.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <future>
#include <stdexcept>

#include "base/Caught.hpp"
#include "platform/FramePool.hpp"

#if TARNWICK_HAVE_XCB
#include <xcb/damage.h>
#include <xcb/dpms.h>
#include <xcb/randr.h>
#include <xcb/screensaver.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>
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
    m.x = r.x;
    m.y = r.y;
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

int64_t monotonicMicros() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1'000'000 + t.tv_nsec / 1000;
}

#if TARNWICK_HAVE_XCB
// A short connection for one question.
class XcbConnection {
 public:
  // A connection somebody else opened and closes.
  static XcbConnection borrowing(xcb_connection_t* c) {
    XcbConnection x;
    x.c_ = c;
    x.owned_ = false;
    return x;
  }
  explicit XcbConnection(const std::string& display) : c_(connectDisplay(display)) {}
  ~XcbConnection() {
    if (c_ && owned_) xcb_disconnect(c_);
  }
  XcbConnection(XcbConnection&& other) noexcept : c_(other.c_), owned_(other.owned_) { other.c_ = nullptr; }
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
  XcbConnection() = default;
  xcb_connection_t* c_ = nullptr;
  bool owned_ = true;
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
    m.x = info->x;
    m.y = info->y;
    m.width = info->width;
    m.height = info->height;
    m.primary = info->primary != 0;
    const xcb_randr_output_t* outputs = xcb_randr_monitor_info_outputs(info);
    const int count = xcb_randr_monitor_info_outputs_length(info);
    for (int i = 0; outputs && i < count; ++i) m.outputs.emplace_back(outputs[i], x.outputName(outputs[i]));
    list.push_back(std::move(m));
  }
  std::free(reply);
  // A server that lists no active monitor (Xvfb before anybody asked for its resources) still has
  // its screen.
  if (list.empty()) return {whole};
  return list;
}

using CursorImage = std::unique_ptr<xcb_xfixes_get_cursor_image_reply_t, decltype(&std::free)>;

// The pointer as XFixes gives it: premultiplied ARGB, one 32-bit value a pixel, with its hot spot at
// the pointer's position. Null when the server gave none.
CursorImage cursorOf(const XcbConnection& x) {
  return {xcb_xfixes_get_cursor_image_reply(x.get(), xcb_xfixes_get_cursor_image(x.get()), nullptr), &std::free};
}

// The pointer drawn over rows of the screen whose top left is at (left, top).
void blendCursor(const xcb_xfixes_get_cursor_image_reply_t* reply, uint8_t* bgrx, int width, int height, int left,
                 int top) {
  if (!reply) return;
  const uint32_t* pixels = xcb_xfixes_get_cursor_image_cursor_image(reply);
  const int cx = reply->x - reply->xhot - left;
  const int cy = reply->y - reply->yhot - top;
  for (int row = 0; pixels && row < reply->height; ++row) {
    const int y = cy + row;
    if (y < 0 || y >= height) continue;
    for (int col = 0; col < reply->width; ++col) {
      const int xx = cx + col;
      if (xx < 0 || xx >= width) continue;
      const uint32_t p = pixels[size_t(row) * reply->width + col];
      const uint32_t a = p >> 24;
      if (a == 0) continue;
      uint8_t* d = bgrx + (size_t(y) * width + xx) * 4;
      const uint32_t keep = 255 - a;
      d[0] = uint8_t(std::min<uint32_t>(255, (p & 0xff) + d[0] * keep / 255));
      d[1] = uint8_t(std::min<uint32_t>(255, ((p >> 8) & 0xff) + d[1] * keep / 255));
      d[2] = uint8_t(std::min<uint32_t>(255, ((p >> 16) & 0xff) + d[2] * keep / 255));
    }
  }
}

// One capture of one monitor, on the capture thread: DAMAGE on the root says when something
// changed; a change inside the monitor makes the next frame, at most 60 a second. The first frame
// is taken at once.
class X11Stream final : public CaptureStream, public std::enable_shared_from_this<X11Stream> {
 public:
  X11Stream(asio::io_context& queue, std::unique_ptr<XcbConnection> x, RandrMonitor monitor, int width, int height,
            CaptureSource::Handlers handlers)
      : x_(std::move(x)),
        monitor_(std::move(monitor)),
        width_(width),
        height_(height),
        handlers_(std::move(handlers)),
        queue_(queue),
        readable_(queue),
        pace_(queue) {}

  ~X11Stream() override { close(); }

  // Sets the stream up on the calling thread (the blocking pool), then hands it to the capture thread.
  void begin() {
    auto* damage = xcb_damage_query_version_reply(x_->get(), xcb_damage_query_version(x_->get(), 1, 1), nullptr);
    auto* fixes = xcb_xfixes_query_version_reply(x_->get(), xcb_xfixes_query_version(x_->get(), 4, 0), nullptr);
    const bool ready = damage && fixes;
    std::free(damage);
    std::free(fixes);
    if (!ready) throw std::runtime_error("the display lacks DAMAGE or XFIXES");
    root_ = x_->screen()->root;
    attachShared();
    damage_ = xcb_generate_id(x_->get());
    xcb_damage_create(x_->get(), damage_, root_, XCB_DAMAGE_REPORT_LEVEL_RAW_RECTANGLES);
    // A round trip after the creation: the damage the server reports for what was there before
    // (the whole root, once) is queued by the time it answers, and is dropped before the first frame.
    auto* damageInfo = xcb_query_extension_reply(x_->get(), xcb_query_extension(x_->get(), 6, "DAMAGE"), nullptr);
    if (!damageInfo) throw std::runtime_error("the display lacks DAMAGE");
    damageEvent_ = damageInfo->first_event + XCB_DAMAGE_NOTIFY;
    std::free(damageInfo);
    const int fd = ::dup(xcb_get_file_descriptor(x_->get()));
    if (fd < 0) throw std::runtime_error("no descriptor for the display connection");
    readable_.assign(fd);
    asio::post(queue_, [self = shared_from_this()] {
      while (auto* ev = xcb_poll_for_event(self->x_->get())) std::free(ev);
      self->capture();
      self->wait();
    });
  }

  void stop() override {
    std::promise<void> done;
    auto ended = done.get_future();
    asio::post(queue_, [self = shared_from_this(), &done] {
      self->close();
      done.set_value();
    });
    ended.wait();
  }

 private:
  // A shared memory segment the server writes each capture into (MIT-SHM): one copy less than a plain
  // GetImage, whose pixels travel through the socket. Without the extension (a remote display, a
  // server started without it) the plain request does. It holds one band of the monitor's rows.
  void attachShared() {
    if (!x_->has("MIT-SHM")) return;
    auto* version = xcb_shm_query_version_reply(x_->get(), xcb_shm_query_version(x_->get()), nullptr);
    if (!version) return;
    std::free(version);
    const size_t bytes = size_t(monitor_.width) * mostSourceRows() * 4;
    const int id = ::shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id < 0) return;
    void* at = ::shmat(id, nullptr, 0);
    if (at == reinterpret_cast<void*>(-1)) {
      ::shmctl(id, IPC_RMID, nullptr);
      return;
    }
    const uint32_t seg = xcb_generate_id(x_->get());
    auto* error = xcb_request_check(x_->get(), xcb_shm_attach_checked(x_->get(), seg, uint32_t(id), 0));
    // Marked for removal at once: it goes away with the last of the two attachments, even after a crash.
    ::shmctl(id, IPC_RMID, nullptr);
    if (error || xcb_connection_has_error(x_->get())) {
      std::free(error);
      ::shmdt(at);
      return;
    }
    shm_ = static_cast<uint8_t*>(at);
    shmSeg_ = seg;
  }

  // The monitor's rows [first, first + rows), 4 bytes a pixel, rows width × 4 bytes: in the shared
  // segment, else in a reply kept in `reply` until the band is made. Null when the server gave nothing.
  uint8_t* grab(std::unique_ptr<void, decltype(&std::free)>& reply, int first, int rows) {
    const size_t bytes = size_t(monitor_.width) * rows * 4;
    if (shm_) {
      auto* r = xcb_shm_get_image_reply(
          x_->get(),
          xcb_shm_get_image(x_->get(), root_, int16_t(monitor_.x), int16_t(monitor_.y + first),
                            uint16_t(monitor_.width), uint16_t(rows), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, shmSeg_, 0),
          nullptr);
      if (!r) return nullptr;
      const bool whole = size_t(r->size) >= bytes;
      std::free(r);
      return whole ? shm_ : nullptr;
    }
    auto* r =
        xcb_get_image_reply(x_->get(),
                            xcb_get_image(x_->get(), XCB_IMAGE_FORMAT_Z_PIXMAP, root_, int16_t(monitor_.x),
                                          int16_t(monitor_.y + first), uint16_t(monitor_.width), uint16_t(rows), ~0u),
                            nullptr);
    if (!r) return nullptr;
    reply.reset(r);
    if (size_t(xcb_get_image_data_length(r)) < bytes) return nullptr;
    return xcb_get_image_data(r);
  }

  void wait() {
    if (closed_) return;
    readable_.async_wait(asio::posix::stream_descriptor::wait_read, [self = shared_from_this()](std::error_code e) {
      if (e || self->closed_) return;
      self->events();
      self->wait();
    });
  }

  void events() {
    while (auto* ev = xcb_poll_for_event(x_->get())) {
      if ((ev->response_type & 0x7f) == damageEvent_) {
        const auto* d = reinterpret_cast<const xcb_damage_notify_event_t*>(ev);
        const auto& a = d->area;
        if (a.x < monitor_.x + monitor_.width && a.x + a.width > monitor_.x && a.y < monitor_.y + monitor_.height &&
            a.y + a.height > monitor_.y) {
          dirty_ = true;
        }
      }
      std::free(ev);
    }
    if (xcb_connection_has_error(x_->get())) {
      ended();
      return;
    }
    schedule();
  }

  // The next capture when something changed, at most 60 a second.
  void schedule() {
    if (!dirty_ || paced_ || closed_) return;
    const auto next = last_ + std::chrono::microseconds(16'667);
    paced_ = true;
    pace_.expires_at(std::max(next, std::chrono::steady_clock::now()));
    pace_.async_wait([self = shared_from_this()](std::error_code e) {
      self->paced_ = false;
      if (e || self->closed_) return;
      self->capture();
    });
  }

  void capture() {
    dirty_ = false;
    last_ = std::chrono::steady_clock::now();
    const size_t nv12 = size_t(width_) * height_ * 3 / 2;
    auto frame = pool_.take(nv12);
    if (!frame) {
      // Every buffer is still held (a slow viewer): this change is taken with the next frame.
      dirty_ = true;
      schedule();
      return;
    }
    // Taken and made a band of the monitor's rows at a time: the segment (or the reply) holds one
    // band, not the whole monitor (8 MB at 1920 x 1080), and a band's buffers stay in the cache. The
    // pointer is asked for once a frame.
    const CursorImage cursor = cursorOf(*x_);
    std::unique_ptr<void, decltype(&std::free)> reply(nullptr, &std::free);
    frame->width = width_;
    frame->height = height_;
    const bool scaling = width_ != monitor_.width || height_ != monitor_.height;
    const int half = width_ / 2;
    if (scaling) scaled_.resize(size_t(width_) * kBand * 4);
    chroma_.resize(size_t(half) * (kBand / 2) * 2);
    uint8_t* y = frame->pixels.data();
    uint8_t* uv = y + size_t(width_) * height_;
    uint8_t* u = chroma_.data();
    uint8_t* v = u + size_t(half) * (kBand / 2);
    for (int part = 0; part < height_; part += kPart) {
      const int partRows = std::min(kPart, height_ - part);
      const auto [first, count] = sourceRows(part, partRows);
      uint8_t* pixels = grab(reply, first, count);
      if (!pixels) {
        // The server went away, or the monitor no longer has the size this capture was set up for
        // (it shrank, the screen was reconfigured): no later frame can come of this stream. Ended, so
        // its pollers learn it and the next request starts anew with the display as it is now.
        ended();
        return;
      }
      blendCursor(cursor.get(), pixels, monitor_.width, count, monitor_.x, monitor_.y + first);
      // The monitor's picture as the scaler sees it: the band's rows where they lie in the whole, its
      // origin given as the band moved up by the rows above it. The scaler reads only rows the band holds.
      auto* whole = reinterpret_cast<const uint8_t*>(reinterpret_cast<uintptr_t>(pixels) -
                                                     uintptr_t(first) * uintptr_t(monitor_.width) * 4);
      for (int top = part; top < part + partRows; top += kBand) {
        const int rows = std::min(kBand, part + partRows - top);
        const uint8_t* band = nullptr;
        if (!scaling) {
          band = pixels + size_t(top - first) * width_ * 4;
        } else {
          // The clip's rows land where they would in the whole scaled picture, likewise.
          auto* origin = reinterpret_cast<uint8_t*>(reinterpret_cast<uintptr_t>(scaled_.data()) -
                                                    uintptr_t(top) * uintptr_t(width_) * 4);
          libyuv::ARGBScaleClip(whole, monitor_.width * 4, monitor_.width, monitor_.height, origin, width_ * 4, width_,
                                height_, 0, top, width_, rows, libyuv::kFilterBox);
          band = scaled_.data();
        }
        // Full range, as a JPEG's planes are: a still is these planes, encoded without a conversion.
        libyuv::ARGBToJ420(band, width_ * 4, y + size_t(top) * width_, width_, u, half, v, half, width_, rows);
        const int chromaRows = std::min((rows + 1) / 2, height_ / 2 - top / 2);
        libyuv::MergeUVPlane(u, half, v, half, uv + size_t(top / 2) * width_, width_, half, chromaRows);
      }
    }
    frame->time = monotonicMicros();
    if (handlers_.frame) handlers_.frame(std::move(frame));
  }

  void ended() {
    close();
    if (handlers_.stopped) handlers_.stopped();
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    std::error_code ignored;
    pace_.cancel();
    readable_.cancel(ignored);
    readable_.close(ignored);
    if (x_ && !xcb_connection_has_error(x_->get())) {
      xcb_damage_destroy(x_->get(), damage_);
      if (shm_) xcb_shm_detach(x_->get(), shmSeg_);
      xcb_flush(x_->get());
    }
    x_.reset();
    if (shm_) ::shmdt(shm_);
    shm_ = nullptr;
  }

  std::unique_ptr<XcbConnection> x_;
  RandrMonitor monitor_;
  int width_;
  int height_;
  CaptureSource::Handlers handlers_;
  asio::io_context& queue_;
  asio::posix::stream_descriptor readable_;
  asio::steady_timer pace_;
  xcb_window_t root_ = 0;
  uint32_t damage_ = 0;
  uint8_t damageEvent_ = 0;
  bool dirty_ = false;
  bool paced_ = false;
  bool closed_ = false;
  std::chrono::steady_clock::time_point last_{};
  uint8_t* shm_ = nullptr;
  uint32_t shmSeg_ = 0;
  FramePool pool_;
  // Rows scaled and converted at a time (even, so that each band has whole chroma rows).
  static constexpr int kBand = 32;
  // Rows of the frame made from one band of the monitor's (whole bands of kBand).
  static constexpr int kPart = 4 * kBand;

  struct Rows {
    int first;
    int count;
  };
  // The monitor's rows that the frame's rows [top, top + rows) are scaled from: those they cover and
  // two more on each side for the filter's taps.
  Rows sourceRows(int top, int rows) const {
    if (width_ == monitor_.width && height_ == monitor_.height) return {top, rows};
    const int64_t from = monitor_.height, to = height_;
    const int first = int(std::max<int64_t>(0, top * from / to - 2));
    const int end = int(std::min<int64_t>(from, ((top + rows) * from + to - 1) / to + 2));
    return {first, end - first};
  }
  // The most rows one band takes.
  int mostSourceRows() const {
    int most = 0;
    for (int part = 0; part < height_; part += kPart)
      most = std::max(most, sourceRows(part, std::min(kPart, height_ - part)).count);
    return most;
  }
  // One band scaled, and one band's chroma planes before they are interleaved.
  std::vector<uint8_t> scaled_;
  std::vector<uint8_t> chroma_;
};

bool canSeeOn(const XcbConnection& x) { return x && x.screen() && x.has("DAMAGE") && x.has("XFIXES"); }

// One screen for all monitors: the saver and the power state are the server's.
bool asleepOn(const XcbConnection& x) {
  if (!x || !x.screen()) return false;
  bool sleeping = false;
  if (x.has("MIT-SCREEN-SAVER")) {
    auto* info =
        xcb_screensaver_query_info_reply(x.get(), xcb_screensaver_query_info(x.get(), x.screen()->root), nullptr);
    sleeping = info && info->state == XCB_SCREENSAVER_STATE_ON;
    std::free(info);
  }
  if (!sleeping && x.has("DPMS")) {
    auto* info = xcb_dpms_info_reply(x.get(), xcb_dpms_info(x.get()), nullptr);
    sleeping = info && info->state && info->power_level != XCB_DPMS_DPMS_MODE_ON;
    std::free(info);
  }
  return sleeping;
}

void wakeOn(const XcbConnection& x) {
  if (!x) return;
  xcb_force_screen_saver(x.get(), XCB_SCREEN_SAVER_RESET);
  const bool dpms = x.has("DPMS");  // also the round trip that has the reset done
  if (dpms) {
    auto* capable = xcb_dpms_capable_reply(x.get(), xcb_dpms_capable(x.get()), nullptr);
    if (capable && capable->capable) xcb_dpms_force_level(x.get(), XCB_DPMS_DPMS_MODE_ON);
    std::free(capable);
    x.has("DPMS");
  }
}

uint32_t mainOf(const std::vector<Monitor>& list) {
  for (const auto& m : list) {
    if (m.main) return m.id;
  }
  return 0;
}

// A look over one connection, which the stream it starts keeps.
class X11Look final : public CaptureLook {
 public:
  X11Look(asio::io_context& queue, const std::string& display)
      : queue_(queue), x_(std::make_unique<XcbConnection>(display)) {}

  bool canSee() override { return x_ && canSeeOn(*x_); }
  const std::vector<Monitor>& monitors() override {
    if (!listed_) {
      randr_ = x_ && *x_ ? randrMonitors(*x_) : std::vector<RandrMonitor>{};
      listed_ = monitorsOf(randr_);
    }
    return *listed_;
  }
  uint32_t mainDisplay() override { return mainOf(monitors()); }
  bool asleep(uint32_t) override { return x_ && asleepOn(*x_); }
  void wake() override {
    if (x_) wakeOn(*x_);
  }
  std::shared_ptr<CaptureStream> start(uint32_t display, int width, int height, CaptureHandlers handlers) override {
    if (!x_ || !*x_) throw std::runtime_error("the display cannot be opened");
    monitors();
    // The monitor by the id its display has in the list.
    std::optional<RandrMonitor> chosen;
    for (const auto& r : randr_) {
      auto shown = monitorsOf({r});
      if (!shown.empty() && shown.front().id == display) chosen = r;
    }
    if (!chosen) throw std::runtime_error("the display is gone");
    auto stream = std::make_shared<X11Stream>(queue_, std::move(x_), *chosen, width, height, std::move(handlers));
    stream->begin();
    return stream;
  }

 private:
  asio::io_context& queue_;
  std::unique_ptr<XcbConnection> x_;
  std::vector<RandrMonitor> randr_;
  std::optional<std::vector<Monitor>> listed_;
};
#endif

}  // namespace

#if TARNWICK_HAVE_XCB
std::vector<RandrMonitor> randrMonitorsOn(xcb_connection_t* c) {
  if (!c) return {};
  return randrMonitors(XcbConnection::borrowing(c));
}

xcb_connection_t* connectDisplay(const std::string& display) {
  if (display.empty() || waylandSession()) return nullptr;
  // A local server now and then refuses a connection made right after another one closed (Xvfb
  // does, about one in ten under quick succession): a few attempts.
  for (int attempt = 0; attempt < 5; ++attempt) {
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    if (c && !xcb_connection_has_error(c)) return c;
    if (c) xcb_disconnect(c);
  }
  return nullptr;
}
#else
xcb_connection_t* connectDisplay(const std::string&) { return nullptr; }
#endif

std::string displayName(const std::optional<std::string>& display) {
  if (display) return *display;
  const char* env = std::getenv("DISPLAY");
  return env ? env : "";
}

void runJobs(asio::io_context& queue, const char* what) {
  for (;;) {
    try {
      queue.run();
      return;
    } catch (...) {
      logCaught(what);
    }
  }
}

void endJobs(asio::io_context& queue, asio::executor_work_guard<asio::io_context::executor_type>& work,
             std::thread& thread, std::function<void()> last) {
  if (!thread.joinable()) return;
  asio::post(queue, std::move(last));
  work.reset();
  thread.join();
}

X11Capture::X11Capture(std::optional<std::string> display)
    : display_(displayName(display)), work_(asio::make_work_guard(queue_)), thread_([this] {
        // "dev.mirrow.screen": frames and the jobs posted for the screen service, in order.
        runJobs(queue_, "screen: a capture job");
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
#if TARNWICK_HAVE_XCB
  return mainOf(monitors());
#else
  return 0;
#endif
}

bool X11Capture::canSee() {
#if TARNWICK_HAVE_XCB
  XcbConnection x(display_);
  return canSeeOn(x);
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

bool X11Capture::asleep(uint32_t) {
#if TARNWICK_HAVE_XCB
  XcbConnection x(display_);
  return asleepOn(x);
#else
  return false;
#endif
}

void X11Capture::wake() {
#if TARNWICK_HAVE_XCB
  XcbConnection x(display_);
  wakeOn(x);
#endif
}

std::unique_ptr<CaptureLook> X11Capture::look() {
#if TARNWICK_HAVE_XCB
  return std::make_unique<X11Look>(queue_, display_);
#else
  return CaptureSource::look();
#endif
}

std::shared_ptr<CaptureStream> X11Capture::start(uint32_t display, int width, int height, Handlers handlers) {
#if TARNWICK_HAVE_XCB
  X11Look once(queue_, display_);
  return once.start(display, width, height, std::move(handlers));
#else
  (void)display, (void)width, (void)height, (void)handlers;
  throw std::runtime_error("this build cannot capture an X11 display");
#endif
}

void X11Capture::post(std::function<void()> job) { asio::post(queue_, std::move(job)); }

int64_t X11Capture::now() { return monotonicMicros(); }

}  // namespace tarnwick::platform
