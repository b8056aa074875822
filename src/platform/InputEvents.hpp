#pragma once
// What remote input needs from the window system: whether it may post input, the displays with
// their places, where the pointer is, and posting one input's events in order. The events are the
// phone's (macOS key codes, modifier flags, click states, wheel values in pixels); each platform
// turns them into its own. Every call runs on the input thread (`executor()`).
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::platform {

// Modifier flags as the phone and the Mac name them.
namespace inputFlags {
inline constexpr uint64_t command = 0x100000;
inline constexpr uint64_t option = 0x80000;
inline constexpr uint64_t control = 0x40000;
inline constexpr uint64_t shift = 0x20000;
}  // namespace inputFlags

struct InputPoint {
  double x = 0;
  double y = 0;
  bool operator==(const InputPoint&) const = default;
};

// A display's rectangle in global points, origin at the top left of the whole screen.
struct InputDisplay {
  uint32_t id = 0;
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool main = false;
};

struct InputEvent {
  enum class Kind { moved, dragged, leftDown, leftUp, rightDown, rightUp, scroll, keyDown, keyUp, textDown, textUp };
  Kind kind = Kind::moved;
  InputPoint at;
  // Mouse buttons: the click state; the button is pressed `presses` times (a tap of count 2 is one
  // event of state 2 on a Mac, two presses where the system counts clicks itself).
  int clickState = 1;
  int presses = 1;
  // Scroll: whole pixels of the vertical and horizontal wheel.
  int32_t wheelY = 0;
  int32_t wheelX = 0;
  // Keys: the macOS virtual key code.
  uint16_t code = 0;
  uint64_t flags = 0;
  // Text: one piece of UTF-16 units, never ending inside a surrogate pair.
  std::u16string text;

  bool operator==(const InputEvent&) const = default;
};

class InputEvents {
 public:
  virtual ~InputEvents() = default;
  // The input thread; every call below runs there.
  virtual asio::any_io_executor executor() = 0;
  // Whether input may be posted.
  virtual bool trusted() = 0;
  // The active displays; empty when they cannot be listed.
  virtual std::vector<InputDisplay> displays() = 0;
  // The pointer's place; none when it cannot be read.
  virtual std::optional<InputPoint> pointer() = 0;
  // Posts the events in order and completes once the window system has taken them. An event that
  // cannot be made is skipped. Awaited on the input thread, one post at a time; while a post waits
  // (a text may have to give the other programs time to read its keys) the other calls still run.
  [[nodiscard]] virtual asio::awaitable<void> post(std::vector<InputEvent> events) = 0;
};

}  // namespace tarnwick::platform
