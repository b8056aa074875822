#pragma once
// The phone's input on the Mac: each `ScreenInput` becomes window-system events posted on the input
// thread, so no network thread waits on the window system. Everything an input could be refused for
// is decided before its first event; the service's own input is stamped in `OwnInput` before and
// after, and announced to the user's other programs at most every 0.2 s.
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/Date.hpp"
#include "platform/InputEvents.hpp"
#include "remote/OwnInput.hpp"
#include "remote/ScreenInput.hpp"

namespace tarnwick::remote {

class ScreenControl : public std::enable_shared_from_this<ScreenControl> {
 public:
  // The most inputs one request may carry, and the longest text in UTF-16 units.
  static constexpr size_t kMostInputs = 50;
  static constexpr size_t kLongestText = 4000;
  static constexpr size_t kTextPiece = 16;
  // The least time between two announcements, seconds.
  static constexpr double kSignalGap = 0.2;

  // `announce` posts the announcement of the service's own input (any thread, must not block long).
  ScreenControl(std::shared_ptr<platform::InputEvents> events, std::shared_ptr<Clock> clock,
                std::shared_ptr<OwnInput> own, std::function<void()> announce);

  // Performs one input. Throws ServiceError::needsPermission without the right to post input and
  // ServiceError::badRequest for an input it cannot perform (then nothing is posted).
  asio::awaitable<void> send(ScreenInput input);
  // Whether input may be posted.
  asio::awaitable<bool> trusted();

  // Modifier names (any letter case) to flags; unknown names are ignored.
  static uint64_t flags(const std::vector<std::string>& mods);
  // The click states of a "click" ([1 … n]) or a "tap" ([n]), n = count within 1 … 3.
  static std::vector<int> clickSequence(const std::string& kind, std::optional<int64_t> count);
  // Key names to macOS virtual key codes.
  static const std::map<std::string, uint16_t>& keyCodes();
  // A text's UTF-16 pieces of at most 16 units, none cut inside a surrogate pair.
  static std::vector<std::u16string> pieces(const std::u16string& units);
  static std::u16string utf16(const std::string& utf8);
  // A wheel value: the pixels to the nearest whole, halves away from zero, within a signed 32 bits.
  static int32_t wheel(std::optional<double> pixels);

  // The events of one input on `display` with the pointer at `pointer` and the button `held`;
  // throws ServiceError::badRequest before any event.
  static std::vector<platform::InputEvent> plan(const ScreenInput& input, const platform::InputDisplay& display,
                                                std::optional<platform::InputPoint> pointer, bool held);
  // The display an input's id names: that one when active, else the main one.
  static platform::InputDisplay displayFor(const std::vector<platform::InputDisplay>& displays,
                                           std::optional<uint32_t> id);

  bool buttonDown() const;

 private:
  // On the input thread: one input after another, in the order sent, each to its end (a text's
  // post may wait there on a timer, and the next input must not read the pointer meanwhile).
  static asio::awaitable<void> performInTurn(std::shared_ptr<ScreenControl> self, ScreenInput input);
  asio::awaitable<void> perform(ScreenInput input);
  void passTurn();
  void signalControl();

  std::shared_ptr<platform::InputEvents> events_;
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<OwnInput> own_;
  std::function<void()> announce_;

  mutable std::mutex mu_;
  bool buttonDown_ = false;
  // Whether an input is being performed, and the turns of those waiting (input thread only).
  bool performing_ = false;
  std::deque<std::shared_ptr<asio::steady_timer>> waiting_;
  std::mutex signalMu_;
  double lastSignal_ = -1e300;
};

}  // namespace tarnwick::remote
