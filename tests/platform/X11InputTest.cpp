// The input thread on a virtual display of the test's own: its stop lets go of every key and button
// the phone still holds before the thread ends, and nothing connects again after it; characters on
// spare keycodes read right by a client of the core protocol and by one that stalls, the spares
// mapped a round at a time.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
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
// the pointer to it), read in a process of its own (the input thread leaves its own process's
// connections out of its wait) the way a client reads keys: each press's character through the
// keyboard map it holds (the shifted one with Shift), fetched again as it takes a MappingNotify, or
// (`xlib`) as Xlib with XKB does, as soon as it pulls one off the wire, which it does for all the
// events its socket holds at once, before it turns to the keys among them. What it read: 'k' and the
// character for a key press (modifier keys left out), 'm' for a change of the map. With `stallAfter`
// keys read, it leaves its socket alone for `stall` before it pulls the next events.
struct KeyReaderOptions {
  bool xlib = false;
  size_t stallAfter = 0;
  std::chrono::milliseconds stall{0};
};
class KeyReader {
 public:
  using Options = KeyReaderOptions;

  // Forked before the test starts any thread; it reads until `keys` key presses came (or 20 s passed).
  KeyReader(const std::string& display, size_t keys, Options options = {}) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      _exit(run(display, keys, options, fds[1]));
    }
    ::close(fds[1]);
    out_ = fds[0];
    if (pid_ < 0) return;
    // Ready once it selected the keys: it tells how many keycodes carry nothing.
    int32_t spares = -1;
    if (readAll(&spares, sizeof spares)) spares_ = spares;
  }
  ~KeyReader() { finish(); }
  KeyReader(const KeyReader&) = delete;
  KeyReader& operator=(const KeyReader&) = delete;
  bool ok() const { return spares_ >= 0; }
  // Keycodes that carried nothing before the reading started.
  int spares() const { return spares_; }

  std::u32string finish() {
    if (out_ >= 0) {
      char32_t ch;
      while (readAll(&ch, sizeof ch)) log_ += ch;
      ::close(out_);
      out_ = -1;
    }
    if (pid_ > 0) {
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    return log_;
  }

 private:
  bool readAll(void* to, size_t size) {
    auto* p = static_cast<char*>(to);
    while (size > 0) {
      const ssize_t n = ::read(out_, p, size);
      if (n <= 0) return false;
      p += n;
      size -= size_t(n);
    }
    return true;
  }

  struct Map {
    uint8_t first = 8;
    int per = 0;
    std::vector<xcb_keysym_t> syms;
    void read(xcb_connection_t* c) {
      const xcb_setup_t* setup = xcb_get_setup(c);
      first = setup->min_keycode;
      auto* map = xcb_get_keyboard_mapping_reply(
          c, xcb_get_keyboard_mapping(c, first, uint8_t(setup->max_keycode - first + 1)), nullptr);
      if (!map) return;
      per = map->keysyms_per_keycode;
      const xcb_keysym_t* k = xcb_get_keyboard_mapping_keysyms(map);
      syms.assign(k, k + xcb_get_keyboard_mapping_keysyms_length(map));
      std::free(map);
    }
    uint32_t keysym(uint8_t code, bool shift) const {
      const size_t row = size_t(code - first) * size_t(per);
      if (per < 2 || row + 1 >= syms.size()) return 0;
      return shift && syms[row + 1] ? syms[row + 1] : syms[row];
    }
    int spares() const {
      int n = 0;
      for (size_t row = 0; per > 0 && row + size_t(per) <= syms.size(); row += size_t(per)) {
        n += std::all_of(syms.begin() + long(row), syms.begin() + long(row) + per, [](auto k) { return k == 0; });
      }
      return n;
    }
  };

  static char32_t character(uint32_t k) {
    if ((k >= 0x20 && k < 0x7f) || (k >= 0xa0 && k < 0x100)) return char32_t(k);
    if (k >= 0x1000100 && k <= 0x110ffff) return char32_t(k - 0x1000000);
    return U'?';
  }
  static bool isMapChange(const xcb_generic_event_t* e) {
    return (e->response_type & 0x7f) == XCB_MAPPING_NOTIFY &&
           reinterpret_cast<const xcb_mapping_notify_event_t*>(e)->request == XCB_MAPPING_KEYBOARD;
  }

  // The reading process's body; its exit status.
  static int run(const std::string& display, size_t keys, Options options, int out) {
    xcb_connection_t* c = connectTo(display);
    if (!c) return 1;
    const uint32_t mask = XCB_EVENT_MASK_KEY_PRESS;
    xcb_change_window_attributes(c, xcb_setup_roots_iterator(xcb_get_setup(c)).data->root, XCB_CW_EVENT_MASK, &mask);
    Map map;
    map.read(c);
    const int32_t spares = map.spares();
    if (::write(out, &spares, sizeof spares) != sizeof spares) return 1;
    std::u32string log;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    size_t got = 0;
    bool stalled = options.stall.count() == 0, stale = false;
    std::deque<xcb_generic_event_t*> taken;
    pollfd wait{.fd = xcb_get_file_descriptor(c), .events = POLLIN, .revents = 0};
    while (got < keys && std::chrono::steady_clock::now() < deadline && !xcb_connection_has_error(c)) {
      if (taken.empty()) {
        if (!stalled && got >= options.stallAfter) {
          std::this_thread::sleep_for(options.stall);
          stalled = true;
        }
        // Xlib takes every event its socket holds, and a change of the map among them makes the map
        // it holds stale at once; a plain client of the core protocol takes one event at a time.
        while (auto* e = xcb_poll_for_event(c)) {
          stale = stale || (options.xlib && isMapChange(e));
          taken.push_back(e);
          if (!options.xlib) break;
        }
        if (taken.empty()) {
          ::poll(&wait, 1, 100);
          continue;
        }
      }
      xcb_generic_event_t* e = taken.front();
      taken.pop_front();
      const int type = e->response_type & 0x7f;
      if (type == XCB_KEY_PRESS) {
        if (stale) map.read(c);
        stale = false;
        auto* press = reinterpret_cast<xcb_key_press_event_t*>(e);
        const uint32_t keysym = map.keysym(press->detail, press->state & XCB_MOD_MASK_SHIFT);
        // Shift, Control, Alt and the like are left out.
        if (keysym < 0xffe1 || keysym > 0xffee) {
          log += U'k';
          log += character(keysym);
          ++got;
        }
      } else if (isMapChange(e)) {
        log += U'm';
        if (!options.xlib) map.read(c);
      }
      std::free(e);
    }
    for (auto* e : taken) std::free(e);
    xcb_disconnect(c);
    const size_t size = log.size() * sizeof(char32_t);
    return ::write(out, log.data(), size) == ssize_t(size) ? 0 : 1;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int spares_ = -1;
  std::u32string log_;
};

// More characters no key carries than the spares hold, across two texts of one input and with
// letters between them: each round of the spares is mapped before its first key, not amid its keys,
// and a client that fetches the map as it takes each change reads every character as typed.
// What a reader read as characters, and how many runs of changes of the map came between its keys.
struct ReadLog {
  std::u32string read;
  int changedAmidKeys = 0;
  // Where the reading went wrong: each place read otherwise than typed, as "place: typed read".
  std::string wrongPlaces(const std::u32string& typed) const {
    std::string out;
    for (size_t i = 0; i < std::max(read.size(), typed.size()); ++i) {
      const auto at = [](const std::u32string& s, size_t i) { return i < s.size() ? uint32_t(s[i]) : 0u; };
      if (at(read, i) != at(typed, i)) {
        out += std::to_string(i) + ": " + std::to_string(at(typed, i)) + " " + std::to_string(at(read, i)) + "; ";
      }
    }
    return out;
  }
};
ReadLog readLog(const std::u32string& log) {
  ReadLog out;
  bool afterKey = false;
  for (size_t i = 0; i < log.size(); ++i) {
    if (log[i] == U'k') {
      out.read += log[++i];
      afterKey = true;
    } else {
      out.changedAmidKeys += afterKey ? 1 : 0;
      afterKey = false;
    }
  }
  return out;
}

// 100 characters no key carries, each after a letter (some of them capitals: Shift among the keys),
// in two texts.
struct ManyCharacters {
  std::u16string first, second;
  std::u32string typed;
  ManyCharacters() {
    for (char16_t i = 0; i < 100; ++i) {
      const auto letter = char16_t((i % 3 ? u'a' : u'A') + i % 26), cp = char16_t(u'\u4e00' + i * 7);
      (i < 50 ? first : second) += {letter, cp};
      typed += {char32_t(letter), char32_t(cp)};
    }
  }
  std::vector<InputEvent> events() const {
    return {{.kind = InputEvent::Kind::textDown, .text = first}, {.kind = InputEvent::Kind::textDown, .text = second}};
  }
};

// More characters no key carries than the spares hold, across two texts of one input and with
// letters between them: each round of the spares is mapped before its first key, not amid its keys,
// and a client that fetches the map as it takes each change reads every character as typed.
TEST(X11Input, SparesAreMappedARoundAtATimeAndReadRight) {
  VirtualDisplay display({.width = 200, .height = 200});
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  const ManyCharacters text;
  KeyReader reader(display.name(), text.typed.size());
  ASSERT_TRUE(reader.ok());
  const int places = 2 * reader.spares();
  ASSERT_GT(places, 0);
  platform::X11Input input({.display = display.name()});
  ASSERT_TRUE(runOn(input.executor(), [&] { return input.trusted(); }));
  await(input.executor(), input.post(text.events()));
  const auto log = readLog(reader.finish());
  EXPECT_TRUE(log.read == text.typed) << "characters read otherwise than typed: " << log.wrongPlaces(text.typed);
  // Runs of changes of the map between keys: one for each round of the spares (the text starts with
  // a letter), where mapping each spare as its character comes makes one for every character.
  EXPECT_EQ(log.changedAmidKeys, (100 + places - 1) / places);
}

// A reader that leaves its socket alone for a while amid a round of the spares, and then pulls
// everything its socket holds as Xlib does (a change of the map among it is taken before the keys
// ahead of it are looked up): the spares are mapped anew only once it has read the keys typed on
// them, so it still reads every character right.
TEST(X11Input, AReaderThatStallsAmidARoundReadsEveryCharacterRight) {
  VirtualDisplay display({.width = 200, .height = 200});
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  const ManyCharacters text;
  KeyReader reader(display.name(), text.typed.size(), {.xlib = true, .stallAfter = 20, .stall = 300ms});
  ASSERT_TRUE(reader.ok());
  platform::X11Input input({.display = display.name()});
  ASSERT_TRUE(runOn(input.executor(), [&] { return input.trusted(); }));
  await(input.executor(), input.post(text.events()));
  const auto log = readLog(reader.finish());
  EXPECT_TRUE(log.read == text.typed) << "characters read otherwise than typed: " << log.wrongPlaces(text.typed);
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
