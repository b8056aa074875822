#pragma once
// The texts a program shows in its windows, read through the desktop's accessibility bus (AT-SPI2):
// each element's text, name and description, depth first. libatspi is loaded on first use. It ends
// the process when it cannot reach a bus, can be started only once per process and, without an
// accessibility bus, ties itself to the session bus so that losing it ends the process too; so a
// long-running program reads the words in a short-lived child (`tarnwick prompt-words <pid>`), which
// is the one caller of `words`.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::platform {

// The texts gathered from a walk: trimmed, at least 3 characters, each once, in the order seen; the
// walk ends below depth 7 and once more than 11 are kept; the first 6 are shown.
class WindowWords {
 public:
  static constexpr int kDeepest = 7;
  static constexpr size_t kMostKept = 11;
  static constexpr size_t kShown = 6;
  // Whether an element at `depth` is still read.
  bool reads(int depth) const { return depth <= kDeepest && kept_.size() <= kMostKept; }
  void offer(std::string_view text);
  // The shown texts, one a line.
  std::string text() const;
  const std::vector<std::string>& kept() const { return kept_; }

 private:
  std::vector<std::string> kept_;
};

namespace accessibility {

constexpr int kTimeoutMilliseconds = 1000;

// The words of the windows of process `pid`; empty when there is no accessibility bus, the program
// is not on it, or nothing can be read. Blocking; may end the process (see above).
std::string words(int32_t pid);

}  // namespace accessibility

}  // namespace tarnwick::platform
