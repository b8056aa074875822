#pragma once
// How long the developer has left the keyboard and mouse alone. Under X11 this is the screen-saver
// extension's idle time of the display in DISPLAY; with no display (a headless box, a service started
// outside the graphical session) the idle time is unknown, which sends automatic-mode items to the
// phone.
#include <atomic>
#include <functional>
#include <optional>
#include <string>

namespace tarnwick::platform {

// Seconds since the last keyboard or mouse input, none when it cannot be read. Safe to call from any
// thread; each call opens its own short connection to the display.
std::optional<double> idleSeconds();

// The same for a given display name (":0"); none when it cannot be opened or lacks the extension.
std::optional<double> idleSecondsOn(const std::string& display);

// The idle time as last sampled. Asking the display takes a round trip and Xlib's one lock, which
// no request should wait for: a background pass samples, requests read the value.
class IdleSampler {
 public:
  using Source = std::function<std::optional<double>()>;
  explicit IdleSampler(Source source = idleSeconds) : source_(std::move(source)) {}

  // Reads the source (blocking: the display round trip) and keeps its answer.
  void sample();
  // The last sample; none before the first or when the idle time was unknown. Any thread.
  std::optional<double> last() const;

 private:
  Source source_;
  std::atomic<double> seconds_{-1};  // negative: unknown
};

}  // namespace tarnwick::platform
