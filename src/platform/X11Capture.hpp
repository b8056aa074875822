#pragma once
// The screen of an X11 display: RandR monitors as the displays, and a capture thread (the screen
// service's "dev.mirrow.screen" queue) that owns the capture's connection. libxcb is loaded on first
// use. Under a Wayland session nothing is captured.
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/CaptureSource.hpp"

struct xcb_connection_t;

namespace tarnwick::platform {

// One RandR monitor as the server describes it.
struct RandrMonitor {
  // The monitor's name atom and its text.
  uint32_t atom = 0;
  std::string name;
  // Its outputs' ids and names, in the server's order.
  std::vector<std::pair<uint32_t, std::string>> outputs;
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool primary = false;
};

// The displays of a RandR monitor list: id = the first output's (else the name atom), name = that
// output's (else the monitor's), built-in for eDP, LVDS and DSI panels, main = the primary one (else
// the first); points are pixels; empty monitors are left out.
std::vector<Monitor> monitorsOf(const std::vector<RandrMonitor>& list);

// The RandR monitors of the server an open connection talks to (the whole root without RandR 1.5).
std::vector<RandrMonitor> randrMonitorsOn(xcb_connection_t* c);

// The X display to use: the one given, else $DISPLAY, else "".
std::string displayName(const std::optional<std::string>& display);
// A new connection to `display`; null for no display, under a Wayland session, or when the server
// refused a few attempts. The caller disconnects it.
xcb_connection_t* connectDisplay(const std::string& display);
// The body of an X worker thread: runs `queue` until it is stopped; a job that throws is logged as
// `what` and the thread goes on with the next.
void runJobs(asio::io_context& queue, const char* what);
// Ends such a thread: `last` runs as its last job, then the thread runs out of work and is joined.
// Nothing when it was ended already; never on the thread itself.
void endJobs(asio::io_context& queue, asio::executor_work_guard<asio::io_context::executor_type>& work,
             std::thread& thread, std::function<void()> last);

// Whether the session is a Wayland one (WAYLAND_DISPLAY set, or XDG_SESSION_TYPE "wayland").
bool waylandSession();

class X11Capture final : public CaptureSource {
 public:
  // `display`: the display's name; none: DISPLAY (empty or unset: no display).
  explicit X11Capture(std::optional<std::string> display = std::nullopt);
  // Ends the capture thread.
  ~X11Capture() override;

  std::vector<Monitor> monitors() override;
  uint32_t mainDisplay() override;
  bool canSee() override;
  bool canControl() override;
  void requestAccess() override {}
  bool asleep(uint32_t display) override;
  void wake() override;
  std::shared_ptr<CaptureStream> start(uint32_t display, int width, int height, Handlers handlers) override;
  // One connection for the questions before a start and for the capture it starts.
  std::unique_ptr<CaptureLook> look() override;
  void post(std::function<void()> job) override;
  int64_t now() override;

 private:
  std::string display_;
  asio::io_context queue_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace tarnwick::platform
