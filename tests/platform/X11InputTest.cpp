// The input thread on a virtual display of the test's own: its stop lets go of every key and button
// the phone still holds before the thread ends, and nothing connects again after it; characters on
// spare keycodes read right by a client of the core protocol, the spares mapped a round at a time.
#include <gtest/gtest.h>
#include <poll.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/X11Input.hpp"
#include "support/Await.hpp"
#include "support/VirtualDisplay.hpp"

namespace tarnwick::test {
namespace {

using namespace std::chrono_literals;
using platform::InputEvent;

// A connection to the display; null when it refused every try (a virtual display now and then
// refuses one made right after another).
xcb_connection_t* connectTo(const std::string& display) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    if (!xcb_connection_has_error(c)) return c;
    xcb_disconnect(c);
    std::this_thread::sleep_for(100ms);
  }
  return nullptr;
}

class Observer {
 public:
  explicit Observer(const std::string& display) : c_(connectTo(display)) {
    if (c_) root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
  }
  ~Observer() {
    if (c_) xcb_disconnect(c_);
  }
  Observer(const Observer&) = delete;
  Observer& operator=(const Observer&) = delete;
  bool ok() const { return c_ != nullptr; }

  // The pointer's button and modifier mask: what the server holds down, as another client sees it.
  uint16_t held() const {
    uint16_t mask = 0xffff;
    if (auto* pointer = xcb_query_pointer_reply(c_, xcb_query_pointer(c_, root_), nullptr)) {
      mask = pointer->mask;
      std::free(pointer);
    }
    return mask;
  }

 private:
  xcb_connection_t* c_ = nullptr;
  xcb_window_t root_ = 0;
};

// The root window's key presses (the display has no other window, so the keyboard's focus follows
// the pointer to it), read on a thread of its own the way a client of the core protocol reads keys:
// each press's character through the keyboard map it holds (the shifted one with Shift), fetched
// again as it takes a MappingNotify. What it read: 'k' and the character for a key press (modifier
// keys left out), 'm' for a change of the map.
class KeyReader {
 public:
  explicit KeyReader(const std::string& display) : c_(connectTo(display)) {
    if (!c_) return;
    const uint32_t mask = XCB_EVENT_MASK_KEY_PRESS;
    xcb_change_window_attributes(c_, xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root, XCB_CW_EVENT_MASK, &mask);
    readMap();
  }
  ~KeyReader() {
    if (reader_.joinable()) reader_.join();
    if (c_) xcb_disconnect(c_);
  }
  KeyReader(const KeyReader&) = delete;
  KeyReader& operator=(const KeyReader&) = delete;
  bool ok() const { return c_ != nullptr; }
  // Keycodes that carry nothing (before the reading starts).
  int spares() const {
    int n = 0;
    for (size_t row = 0; per_ > 0 && row + size_t(per_) <= syms_.size(); row += size_t(per_)) {
      n += std::all_of(syms_.begin() + long(row), syms_.begin() + long(row) + per_, [](auto k) { return k == 0; });
    }
    return n;
  }

  // Reads on its thread until `keys` key presses came (or 20 s passed).
  void start(size_t keys) {
    reader_ = std::thread([this, keys] {
      const auto deadline = std::chrono::steady_clock::now() + 20s;
      size_t got = 0;
      pollfd wait{.fd = xcb_get_file_descriptor(c_), .events = POLLIN, .revents = 0};
      while (got < keys && std::chrono::steady_clock::now() < deadline && !xcb_connection_has_error(c_)) {
        auto* e = xcb_poll_for_event(c_);
        if (!e) {
          ::poll(&wait, 1, 100);
          continue;
        }
        const int type = e->response_type & 0x7f;
        if (type == XCB_KEY_PRESS) {
          auto* press = reinterpret_cast<xcb_key_press_event_t*>(e);
          const uint32_t keysym = this->keysym(press->detail, press->state & XCB_MOD_MASK_SHIFT);
          // Shift, Control, Alt and the like are left out.
          if (keysym < 0xffe1 || keysym > 0xffee) {
            log_ += U'k';
            log_ += character(keysym);
            ++got;
          }
        } else if (type == XCB_MAPPING_NOTIFY &&
                   reinterpret_cast<xcb_mapping_notify_event_t*>(e)->request == XCB_MAPPING_KEYBOARD) {
          log_ += U'm';
          readMap();
        }
        std::free(e);
      }
    });
  }
  std::u32string finish() {
    if (reader_.joinable()) reader_.join();
    return log_;
  }

 private:
  void readMap() {
    const xcb_setup_t* setup = xcb_get_setup(c_);
    first_ = setup->min_keycode;
    auto* map = xcb_get_keyboard_mapping_reply(
        c_, xcb_get_keyboard_mapping(c_, first_, uint8_t(setup->max_keycode - first_ + 1)), nullptr);
    if (!map) return;
    per_ = map->keysyms_per_keycode;
    const xcb_keysym_t* k = xcb_get_keyboard_mapping_keysyms(map);
    syms_.assign(k, k + xcb_get_keyboard_mapping_keysyms_length(map));
    std::free(map);
  }
  uint32_t keysym(uint8_t code, bool shift) const {
    const size_t row = size_t(code - first_) * size_t(per_);
    if (per_ < 2 || row + 1 >= syms_.size()) return 0;
    return shift && syms_[row + 1] ? syms_[row + 1] : syms_[row];
  }
  static char32_t character(uint32_t k) {
    if ((k >= 0x20 && k < 0x7f) || (k >= 0xa0 && k < 0x100)) return char32_t(k);
    if (k >= 0x1000100 && k <= 0x110ffff) return char32_t(k - 0x1000000);
    return U'?';
  }

  xcb_connection_t* c_ = nullptr;
  uint8_t first_ = 8;
  int per_ = 0;
  std::vector<xcb_keysym_t> syms_;
  std::u32string log_;
  std::thread reader_;
};

// More characters no key carries than the spares hold, across two texts of one input and with
// letters between them: each round of the spares is mapped before its first key, not amid its keys,
// and a client that fetches the map as it takes each change reads every character as typed.
TEST(X11Input, SparesAreMappedARoundAtATimeAndReadRight) {
  VirtualDisplay display({.width = 200, .height = 200});
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  KeyReader reader(display.name());
  ASSERT_TRUE(reader.ok());
  platform::X11Input input({.display = display.name()});
  ASSERT_TRUE(runOn(input.executor(), [&] { return input.trusted(); }));
  // 100 characters, each after a letter (some of them capitals: Shift among the keys), in two texts.
  std::u16string first, second;
  std::u32string typed;
  for (char16_t i = 0; i < 100; ++i) {
    const auto letter = char16_t((i % 3 ? u'a' : u'A') + i % 26), cp = char16_t(u'\u4e00' + i * 7);
    (i < 50 ? first : second) += {letter, cp};
    typed += {char32_t(letter), char32_t(cp)};
  }
  const int places = 2 * reader.spares();
  ASSERT_GT(places, 0);
  reader.start(typed.size());
  await(input.executor(), input.post({{.kind = InputEvent::Kind::textDown, .text = first},
                                      {.kind = InputEvent::Kind::textDown, .text = second}}));
  const std::u32string log = reader.finish();
  std::u32string read;
  // Runs of changes of the map between keys: one for each round of the spares (the text starts with
  // a letter), where mapping each spare as its character comes makes one for every character.
  int changedAmidKeys = 0;
  bool afterKey = false;
  for (size_t i = 0; i < log.size(); ++i) {
    if (log[i] == U'k') {
      read += log[++i];
      afterKey = true;
    } else {
      changedAmidKeys += afterKey ? 1 : 0;
      afterKey = false;
    }
  }
  EXPECT_TRUE(read == typed) << "characters read otherwise than typed";
  EXPECT_EQ(changedAmidKeys, (100 + places - 1) / places);
}

TEST(X11Input, StopLetsGoOfEverythingHeldAndEndsTheThread) {
  VirtualDisplay display({.width = 200, .height = 200});
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  Observer observer(display.name());
  ASSERT_TRUE(observer.ok());
  platform::X11Input input({.display = display.name()});
  ASSERT_TRUE(runOn(input.executor(), [&] { return input.trusted(); }));
  // Shift held with the left button, and "a" held with Option: what a phone that went away leaves.
  InputEvent down{.kind = InputEvent::Kind::leftDown, .at = {50, 50}, .flags = platform::inputFlags::shift};
  InputEvent key{.kind = InputEvent::Kind::keyDown, .code = 0, .flags = platform::inputFlags::option};
  await(input.executor(), input.post({down, key}));
  const uint16_t before = observer.held();
  EXPECT_TRUE(before & XCB_KEY_BUT_MASK_BUTTON_1) << before;
  EXPECT_TRUE(before & XCB_KEY_BUT_MASK_SHIFT) << before;
  EXPECT_TRUE(before & XCB_KEY_BUT_MASK_MOD_1) << before;

  input.stop();
  EXPECT_EQ(observer.held(), 0) << "still held after the stop";
  // A second stop, and the destructor's, find nothing left to do.
  input.stop();
}

// A text with more characters than the keyboard has spare keycodes waits between its rounds on the
// input thread's timer, not in a sleep: a reading of the pointer asked for meanwhile is answered
// while the text is still being typed.
TEST(X11Input, TheInputThreadAnswersWhileATextWaitsForSpareKeycodes) {
  VirtualDisplay display({.width = 200, .height = 200});
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  platform::X11Input input({.display = display.name()});
  ASSERT_TRUE(runOn(input.executor(), [&] { return input.trusted(); }));
  // 200 characters no key carries: a few rounds of the spares, each after a wait.
  std::u16string many;
  for (char16_t cp = 0x4e00; cp < 0x4e00 + 200; ++cp) many.push_back(cp);
  InputEvent text{.kind = InputEvent::Kind::textDown, .text = many};
  auto typed = start(input.executor(), input.post({text}));
  // Asked on the input thread itself, where the post's end is handed over: no race with it.
  const bool typedBefore = runOn(input.executor(), [&] {
    input.pointer();
    return typed.wait_for(0s) == std::future_status::ready;
  });
  EXPECT_FALSE(typedBefore) << "the pointer was read only after the whole text";
  typed.get();
}

}  // namespace
}  // namespace tarnwick::test
