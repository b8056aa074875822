#pragma once
// The window system's clipboard as plain text, with a number that grows at every change of it by
// any program. Every call runs on the clipboard thread (`executor()`), which keeps answering other
// programs' requests for what the service put on the clipboard, whatever else the service does.
#include <asio/any_io_executor.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace tarnwick::platform {

class ClipboardStore {
 public:
  struct Read {
    // The text; none when the clipboard holds none (no owner, no text form, an owner that did not
    // answer in time).
    std::optional<std::string> text;
    // The text was longer than the limit (then `text` is none and no more of it was taken).
    bool tooLong = false;
  };

  virtual ~ClipboardStore() = default;
  virtual asio::any_io_executor executor() = 0;
  // The clipboard's text as UTF-8, at most `limit` bytes.
  virtual Read read(size_t limit) = 0;
  // Puts the text on the clipboard in place of whatever was there; false when the clipboard would
  // not take it.
  virtual bool write(const std::string& text) = 0;
  // Grows at every change of the clipboard's owner.
  virtual uint64_t changeCount() = 0;
};

}  // namespace tarnwick::platform
