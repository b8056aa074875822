#include "platform/X11KeyGrab.hpp"

#include <poll.h>
#include <sys/eventfd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <vector>

#include "platform/X11Capture.hpp"

#if TARNWICK_HAVE_XCB
#include <xcb/xcb.h>
#endif

namespace tarnwick::platform {

X11KeyGrab::X11KeyGrab(std::string display) : display_(std::move(display)) {}

X11KeyGrab::~X11KeyGrab() { stop(); }

#if TARNWICK_HAVE_XCB

namespace {

// The media, volume and brightness keysyms: the system keys.
constexpr std::array<uint32_t, 18> kSystemKeysyms = {
    0x1008FF11,  // XF86AudioLowerVolume
    0x1008FF12,  // XF86AudioMute
    0x1008FF13,  // XF86AudioRaiseVolume
    0x1008FF14,  // XF86AudioPlay
    0x1008FF15,  // XF86AudioStop
    0x1008FF16,  // XF86AudioPrev
    0x1008FF17,  // XF86AudioNext
    0x1008FF31,  // XF86AudioPause
    0x1008FF3E,  // XF86AudioRewind
    0x1008FF97,  // XF86AudioForward
    0x1008FFB2,  // XF86AudioMicMute
    0x1008FF2C,  // XF86Eject
    0x1008FF02,  // XF86MonBrightnessUp
    0x1008FF03,  // XF86MonBrightnessDown
    0x1008FF04,  // XF86KbdLightOnOff
    0x1008FF05,  // XF86KbdBrightnessUp
    0x1008FF06,  // XF86KbdBrightnessDown
    0x1008FF59,  // XF86Display
};

// What each keycode is to the shield: its number, and whether it is a system key.
struct KeyTable {
  std::array<int64_t, 256> code{};
  std::array<bool, 256> system{};
  std::vector<uint8_t> special;  // keycodes grabbed under any modifiers
};

KeyTable readKeys(xcb_connection_t* c) {
  KeyTable table;
  for (int k = 0; k < 256; ++k) table.code[k] = X11KeyGrab::kOtherKeys + k;
  const xcb_setup_t* setup = xcb_get_setup(c);
  if (!setup || setup->max_keycode < setup->min_keycode) return table;
  const uint8_t first = setup->min_keycode;
  const auto count = static_cast<uint8_t>(setup->max_keycode - setup->min_keycode + 1);
  auto* reply = xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, first, count), nullptr);
  if (!reply) return table;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
  const int length = xcb_get_keyboard_mapping_keysyms_length(reply);
  const int per = reply->keysyms_per_keycode;
  for (int i = 0; syms && per > 0 && i < length; ++i) {
    const int keycode = first + i / per;
    if (keycode > 255) break;
    bool special = false;
    for (const auto& [number, keysym] : X11KeyGrab::kLaunchers)
      if (syms[i] == keysym) {
        table.code[keycode] = number;
        special = true;
      }
    for (uint32_t keysym : kSystemKeysyms)
      if (syms[i] == keysym) {
        table.system[keycode] = true;
        special = true;
      }
    if (special && (table.special.empty() || table.special.back() != keycode))
      table.special.push_back(static_cast<uint8_t>(keycode));
  }
  std::free(reply);
  return table;
}

uint64_t flagsOf(uint16_t state) {
  uint64_t flags = 0;
  if (state & XCB_MOD_MASK_SHIFT) flags |= X11KeyGrab::kShift;
  if (state & XCB_MOD_MASK_CONTROL) flags |= X11KeyGrab::kControl;
  if (state & XCB_MOD_MASK_1) flags |= X11KeyGrab::kAlternate;
  if (state & XCB_MOD_MASK_4) flags |= X11KeyGrab::kCommand;
  return flags;
}

// The grab's thread: each grabbed key judged and let go of, until the wake descriptor is written or
// the connection breaks.
void serve(xcb_connection_t* c, int wakeFd, const X11KeyGrab::Judge& judge, const KeyTable& table) {
  pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {wakeFd, POLLIN, 0}};
  for (;;) {
    while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
      const uint8_t kind = event->response_type & 0x7f;
      if (kind == XCB_KEY_PRESS || kind == XCB_KEY_RELEASE) {
        const auto* key = reinterpret_cast<const xcb_key_press_event_t*>(event);
        GrabbedKey grabbed;
        grabbed.type = table.system[key->detail] ? GrabbedKey::kSystem
                       : kind == XCB_KEY_PRESS   ? GrabbedKey::kDown
                                                 : GrabbedKey::kUp;
        grabbed.flags = flagsOf(key->state);
        grabbed.code = table.code[key->detail];
        const bool drop = judge(grabbed);
        xcb_allow_events(c, drop ? XCB_ALLOW_ASYNC_KEYBOARD : XCB_ALLOW_REPLAY_KEYBOARD, key->time);
        xcb_flush(c);
      }
      std::free(event);
    }
    if (xcb_connection_has_error(c)) return;
    xcb_flush(c);
    fds[0].revents = fds[1].revents = 0;
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents) return;
  }
}

}  // namespace

bool X11KeyGrab::start(Judge judge) {
  std::lock_guard lock(mu_);
  if (started_) return false;
  const std::string name = displayName(display_.empty() ? std::nullopt : std::optional<std::string>(display_));
  xcb_connection_t* c = connectDisplay(name);
  if (!c) return false;
  const xcb_setup_t* setup = xcb_get_setup(c);
  auto roots = setup ? xcb_setup_roots_iterator(setup) : xcb_screen_iterator_t{};
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!roots.rem || !roots.data || !wake) {
    xcb_disconnect(c);
    return false;
  }
  const xcb_window_t root = roots.data->root;
  KeyTable table = readKeys(c);

  // Every modifier set (of the eight bits) that holds Control or Super, then the special keys under
  // any modifiers; each checked, so a grab held elsewhere is counted and left out.
  std::vector<xcb_void_cookie_t> cookies;
  for (uint16_t mods = 0; mods < 256; ++mods) {
    if (!(mods & (XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_4))) continue;
    cookies.push_back(xcb_grab_key_checked(c, 0, root, mods, XCB_GRAB_ANY, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_SYNC));
  }
  for (uint8_t keycode : table.special)
    cookies.push_back(
        xcb_grab_key_checked(c, 0, root, XCB_MOD_MASK_ANY, keycode, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_SYNC));
  size_t granted = 0;
  size_t refused = 0;
  for (auto cookie : cookies) {
    xcb_generic_error_t* error = xcb_request_check(c, cookie);
    if (error) {
      ++refused;
      std::free(error);
    } else {
      ++granted;
    }
  }
  granted_ = granted;
  refused_ = refused;
  connection_ = c;
  root_ = root;
  wake_ = std::move(wake);
  started_ = true;
  thread_ = std::thread([c, wakeFd = wake_.get(), judge = std::move(judge), table = std::move(table)] {
    serve(c, wakeFd, judge, table);
  });
  return true;
}

void X11KeyGrab::stop() {
  std::lock_guard lock(mu_);
  if (!started_) return;
  started_ = false;
  uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(wake_.get(), &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  xcb_connection_t* c = connection_;
  connection_ = nullptr;
  // A key that activated a grab is frozen until its grabber lets go, and a grab that ends with its
  // connection loses that key. So the grabs go first; the round trip then brings every key grabbed
  // before that (the server sends events in order with replies), and each goes on to its window.
  xcb_ungrab_key(c, XCB_GRAB_ANY, root_, XCB_MOD_MASK_ANY);
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
    const uint8_t kind = event->response_type & 0x7f;
    if (kind == XCB_KEY_PRESS || kind == XCB_KEY_RELEASE)
      xcb_allow_events(c, XCB_ALLOW_REPLAY_KEYBOARD, reinterpret_cast<xcb_key_press_event_t*>(event)->time);
    std::free(event);
  }
  // The replays reach the server before the connection closes.
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  xcb_disconnect(c);
  wake_.reset();
}

#else

bool X11KeyGrab::start(Judge) { return false; }
void X11KeyGrab::stop() {}

#endif

}  // namespace tarnwick::platform
