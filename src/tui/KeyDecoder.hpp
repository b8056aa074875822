#pragma once
// Terminal input bytes to keys. The decoder keeps what a read cut short: an unfinished escape
// sequence or UTF-8 character waits for the next bytes, and a bracketed paste is gathered to its end
// marker, however many reads it takes, as one paste. A lone ESC becomes `esc` once no byte has
// followed it for kLoneEscape seconds.
#include <string>
#include <string_view>
#include <vector>

#include "tui/Key.hpp"

namespace tarnwick::tui {

class KeyDecoder {
 public:
  // How long an unfinished sequence waits for the rest.
  static constexpr double kLoneEscape = 0.05;
  // How long a paste waits for more bytes before what came is taken as the whole paste.
  static constexpr double kPasteSilence = 2.0;
  // The most a paste gathers; the rest up to its end marker is dropped.
  static constexpr size_t kLargestPaste = 4u << 20;
  // An unfinished sequence longer than this is decoded as it is.
  static constexpr size_t kLongestSequence = 4096;

  // The keys of `bytes` (arrived at `now`, in seconds of a monotonic clock) and of what waited before.
  std::vector<Key> feed(std::string_view bytes, double now);
  // Keys of what waited too long: call when no byte arrived for a while.
  std::vector<Key> expire(double now);
  // Whether bytes wait for more (the loop then wakes in time to expire them).
  bool waiting() const { return !pending_.empty() || inPaste_; }
  // Whether a bracketed paste is being gathered.
  bool pasting() const { return inPaste_; }
  // The moment `expire` would act, when something waits.
  double deadline() const;

  // One read decoded by itself, nothing kept: a sequence cut by the end is decoded as far as it goes.
  static std::vector<Key> decodeRead(std::string_view bytes);

 private:
  // Decodes pending_ from the start; with `final`, the bytes are all there will be.
  void decode(bool final, std::vector<Key>& out);
  void takePaste(std::vector<Key>& out);
  // Appends to the paste up to its cap.
  void addToPaste(std::string_view bytes);

  std::string pending_;
  double since_ = 0;  // when pending_ (or the paste) last got bytes
  bool inPaste_ = false;
  bool pasteFull_ = false;
  std::string paste_;
};

}  // namespace tarnwick::tui
