#pragma once
// The clipboard for the phone, as plain text of at most 1 MiB each way: reading it, putting text on
// it, and copying the focused application's selection by typing the copy chord and watching the
// clipboard change for about a second (no thread waits meanwhile).
#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "base/Date.hpp"
#include "base/JsonFields.hpp"
#include "platform/ClipboardStore.hpp"
#include "remote/ScreenControl.hpp"

namespace tarnwick::remote {

// The clipboard's text; left out when it holds none, so that the answer is {}.
struct Clipboard {
  std::optional<std::string> text;
  static constexpr auto jsonFields = json::fields(json::field("text", &Clipboard::text));
};

// What the phone puts on the clipboard, and whether to paste it at once.
struct ClipboardFill {
  std::string text;
  std::optional<bool> paste;
  static constexpr auto jsonFields =
      json::fields(json::field("text", &ClipboardFill::text), json::field("paste", &ClipboardFill::paste));
};

class MacClipboard {
 public:
  // The longest text either way, in UTF-8 bytes.
  static constexpr size_t kLimit = 1'048'576;
  // The copy's checks of the change count, and the pause before each.
  static constexpr int kChecks = 20;
  static constexpr double kCheckPause = 0.05;

  MacClipboard(std::shared_ptr<platform::ClipboardStore> store, std::shared_ptr<ScreenControl> control,
               std::shared_ptr<Clock> clock);

  // The text; none when there is none. ServiceError::badRequest past the limit.
  asio::awaitable<std::optional<std::string>> read() const;
  // ServiceError::badRequest for an empty text or one past the limit (the clipboard untouched), and
  // ServiceError::busy when the clipboard would not take it.
  asio::awaitable<void> write(std::string text) const;
  // Types the copy chord and answers the text it put on the clipboard; none when the clipboard did
  // not change within about a second.
  asio::awaitable<std::optional<std::string>> copySelection() const;
  // The chords, as the phone would send them.
  static ScreenInput chord(const char* key);

 private:
  std::shared_ptr<platform::ClipboardStore> store_;
  std::shared_ptr<ScreenControl> control_;
  std::shared_ptr<Clock> clock_;
};

}  // namespace tarnwick::remote
