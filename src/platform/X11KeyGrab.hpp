#pragma once
// The key shield's hold on the keyboard under X11: synchronous passive grabs on the root window of a
// display, over a connection and a thread of its own. A grabbed key freezes the keyboard until the
// judge has looked at it; AllowEvents(ReplayKeyboard) then hands it on to the focused window as if
// nobody had grabbed it, AsyncKeyboard drops it. Keys nobody grabbed never reach us and never wait.
//
// What is grabbed: any key under every modifier set holding Control or Super (Mod4; a passive grab
// matches its modifiers exactly, so each set is a grab of its own), and under any modifiers the keys
// of the media, volume and brightness keysyms and of the four launcher keysyms below. A grab another
// client holds already is refused (BadAccess) and simply left out. X has no Fn flag, so Fn-Space has
// no counterpart here. The keyboard map is read once, at start.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "base/UniqueFd.hpp"

struct xcb_connection_t;

namespace tarnwick::platform {

// A grabbed key in the terms of the shield's rule.
struct GrabbedKey {
  static constexpr int kDown = 10;
  static constexpr int kUp = 11;
  // Media, volume and brightness keys, down or up.
  static constexpr int kSystem = 14;

  int type = kDown;
  // The modifiers held, as event flags (kShift, kControl, kAlternate, kCommand).
  uint64_t flags = 0;
  // A launcher key's number (the first of its kLaunchers pair); any other key kOtherKeys + its X
  // keycode, which never meets those numbers.
  int64_t code = 0;
};

class X11KeyGrab {
 public:
  static constexpr uint64_t kShift = 0x20000;
  static constexpr uint64_t kControl = 0x40000;
  static constexpr uint64_t kAlternate = 0x80000;
  static constexpr uint64_t kCommand = 0x100000;
  static constexpr int64_t kOtherKeys = 0x10000;
  // The four special key numbers and the X keysyms that stand for them: XF86LaunchA, XF86LaunchB,
  // XF86LaunchC and XF86LaunchD.
  static constexpr std::array<std::pair<int64_t, uint32_t>, 4> kLaunchers = {{
      {160, 0x1008FF4A},
      {131, 0x1008FF4B},
      {176, 0x1008FF4C},
      {179, 0x1008FF4D},
  }};

  // Whether a grabbed key is dropped (true) or handed on; runs on the grab's thread, fast.
  using Judge = std::function<bool(const GrabbedKey&)>;

  // `display`: the X display name; empty: DISPLAY.
  explicit X11KeyGrab(std::string display = {});
  ~X11KeyGrab();
  X11KeyGrab(const X11KeyGrab&) = delete;
  X11KeyGrab& operator=(const X11KeyGrab&) = delete;

  // Connects, grabs and starts the thread; false when the display cannot be opened, or the grab is
  // already running. Once.
  bool start(Judge judge);
  // Ungrabs, ends the thread and closes the connection; nothing when it never started. Never from
  // inside the judge.
  void stop();

  // Grabs made, and grabs refused because another client holds them (known once start returned).
  size_t granted() const { return granted_; }
  size_t refused() const { return refused_; }

 private:
  std::string display_;
  xcb_connection_t* connection_ = nullptr;
  uint32_t root_ = 0;
  UniqueFd wake_;
  std::thread thread_;
  std::mutex mu_;
  bool started_ = false;
  std::atomic<size_t> granted_{0};
  std::atomic<size_t> refused_{0};
};

}  // namespace tarnwick::platform
