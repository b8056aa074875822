#pragma once
// Remote input on an X11 display through XTEST, on an input thread of its own with its own
// connection, so no network thread ever waits on the X server. The phone's macOS key codes are
// mapped to keysyms by a table and to keycodes by the server's keyboard map (read again after a
// MappingNotify); a character no key carries is typed on a spare keycode mapped to it for the piece
// and given back after. X counts clicks itself, so a click state is only how often to press.
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/InputEvents.hpp"

namespace tarnwick::platform {

struct X11InputOptions {
  // ":N"; none: DISPLAY (empty or unset: no display).
  std::optional<std::string> display;
  // "cmd" as Super instead of Control (Control by default, so that Command-C, -V and -Z do on Linux
  // what a Mac user means).
  bool commandIsSuper = false;
};

class X11Input final : public InputEvents {
 public:
  using Options = X11InputOptions;

  explicit X11Input(Options options = {});
  // Stops, if nobody did.
  ~X11Input() override;
  X11Input(const X11Input&) = delete;
  X11Input& operator=(const X11Input&) = delete;

  asio::any_io_executor executor() override { return queue_.get_executor(); }
  bool trusted() override;
  std::vector<InputDisplay> displays() override;
  std::optional<InputPoint> pointer() override;
  [[nodiscard]] asio::awaitable<void> post(std::vector<InputEvent> events) override;

  // Ends the input thread and joins it: first every key and button still held goes up and borrowed
  // keycodes go back, then the connection closes. Input posted afterwards is never performed.
  // Idempotent; not on the input thread.
  void stop();

  // The keysym of a macOS virtual key code; 0 for a code the phone does not send.
  static uint32_t keysymOfCode(uint16_t code);
  // The keysym that types a code point: the legacy one for Latin-1, Return, Tab and BackSpace, else
  // 0x1000000 + the code point; 0 for other control characters.
  static uint32_t keysymOfCodePoint(char32_t cp);
  // X wheel clicks for a wheel value in pixels: max(1, round(|v| / 10)), at most 50; none for 0.
  static int wheelClicks(int32_t value);

  // Seconds after the last input (or after the clients should have read the last key typed on a
  // borrowed keycode, if later) that borrowed keycodes are given back.
  static constexpr double kGiveBackAfter = 1.0;
  // A text with more characters than there are spare keycodes maps them anew once the clients have
  // read the keys typed on them: a client looks a key's character up in the map it holds when it
  // takes the key's event, which may be well after the server sent it, and fetches the map again
  // on the notice of a change. Nothing tells when a client has taken its events, so it is reckoned:
  // seconds a client is given to read one key (the keys read one after another from when each was
  // typed), and a margin on top for a client the system let wait. The input thread goes on
  // meanwhile (pointer and display readings); the rest of the text waits on a timer.
  static constexpr double kKeyReadTime = 0.0001;
  static constexpr double kSpareReuseMargin = 0.5;

  struct Connection;

 private:
  // The connection, opened again when the server went away; null without one or once stopped.
  Connection* open();
  void restoreMap();

  Options options_;
  std::string display_;
  std::unique_ptr<Connection> x_;
  // Set by the last job (on the input thread): nothing connects again.
  bool ended_ = false;
  asio::io_context queue_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::steady_timer giveBack_;
  // The wait of a text whose spare keycodes are all lent; cancelled by the stop.
  asio::steady_timer reuseGap_;
  // Counts the connections opened: a post that waited types on only if it is still the same one.
  uint64_t opened_ = 0;
  std::mutex stopping_;
  std::thread thread_;
};

}  // namespace tarnwick::platform
