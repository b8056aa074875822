#pragma once
// The top-level windows of the X display, as the prompt watcher needs them: number, owning program,
// process and size. Each call opens a connection of its own (libxcb, loaded on first use) and closes
// it; no display, or a refused connection, gives no windows.
#include <cstdint>
#include <string>
#include <vector>

namespace tarnwick::platform {

struct ListedWindow {
  uint32_t window = 0;
  // The file name of the owner's program (the last part of /proc/<pid>/exe; the kernel's "comm" is
  // cut at 15 bytes).
  std::string owner;
  int32_t pid = 0;
  int width = 0;
  int height = 0;
};

class WindowList {
 public:
  // `display`: the X display's name; empty: DISPLAY.
  explicit WindowList(std::string display = "");

  // The window manager's client list (_NET_CLIENT_LIST), else the root's mapped children, in that
  // order; windows without a _NET_WM_PID are left out. Blocking: on the blocking pool.
  std::vector<ListedWindow> windows() const;

 private:
  std::string display_;
};

}  // namespace tarnwick::platform
