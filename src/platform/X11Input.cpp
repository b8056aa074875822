#include "platform/X11Input.hpp"

#include <algorithm>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "platform/X11Capture.hpp"

#if TARNWICK_HAVE_XCB
#include <xcb/xcb.h>
#include <xcb/xtest.h>
#endif

namespace tarnwick::platform {

namespace {

// Keysyms of the keys the phone names.
constexpr uint32_t kReturn = 0xff0d, kTab = 0xff09, kBackSpace = 0xff08, kEscape = 0xff1b, kDelete = 0xffff;
constexpr uint32_t kShiftL = 0xffe1, kControlL = 0xffe3, kAltL = 0xffe9, kSuperL = 0xffeb;

struct CodeSym {
  uint16_t code;
  uint32_t keysym;
};

// macOS virtual key codes (what the phone sends) and the keysym each means.
constexpr CodeSym kCodeSyms[] = {
    {36, kReturn}, {48, kTab},    {49, ' '},     {51, kBackSpace}, {53, kEscape}, {117, kDelete}, {123, 0xff51},
    {124, 0xff53}, {125, 0xff54}, {126, 0xff52}, {115, 0xff50},    {119, 0xff57}, {116, 0xff55},  {121, 0xff56},
    {122, 0xffbe}, {120, 0xffbf}, {99, 0xffc0},  {118, 0xffc1},    {96, 0xffc2},  {97, 0xffc3},   {98, 0xffc4},
    {100, 0xffc5}, {101, 0xffc6}, {109, 0xffc7}, {103, 0xffc8},    {111, 0xffc9}, {0, 'a'},       {1, 's'},
    {2, 'd'},      {3, 'f'},      {4, 'h'},      {5, 'g'},         {6, 'z'},      {7, 'x'},       {8, 'c'},
    {9, 'v'},      {11, 'b'},     {12, 'q'},     {13, 'w'},        {14, 'e'},     {15, 'r'},      {16, 'y'},
    {17, 't'},     {18, '1'},     {19, '2'},     {20, '3'},        {21, '4'},     {22, '6'},      {23, '5'},
    {24, '='},     {25, '9'},     {26, '7'},     {27, '-'},        {28, '8'},     {29, '0'},      {30, ']'},
    {31, 'o'},     {32, 'u'},     {33, '['},     {34, 'i'},        {35, 'p'},     {37, 'l'},      {38, 'j'},
    {39, '\''},    {40, 'k'},     {41, ';'},     {42, '\\'},       {43, ','},     {44, '/'},      {45, 'n'},
    {46, 'm'},     {47, '.'},     {50, '`'},
};

// UTF-16 to code points; a lone surrogate becomes U+FFFD.
std::u32string inputCodePoints(const std::u16string& units) {
  std::u32string out;
  for (size_t i = 0; i < units.size(); ++i) {
    char16_t u = units[i];
    if (u >= 0xd800 && u < 0xdc00 && i + 1 < units.size() && units[i + 1] >= 0xdc00 && units[i + 1] < 0xe000) {
      out.push_back(0x10000 + ((char32_t(u) - 0xd800) << 10) + (char32_t(units[i + 1]) - 0xdc00));
      ++i;
    } else if (u >= 0xd800 && u < 0xe000) {
      out.push_back(0xfffd);
    } else {
      out.push_back(u);
    }
  }
  return out;
}

}  // namespace

uint32_t X11Input::keysymOfCode(uint16_t code) {
  for (const auto& c : kCodeSyms) {
    if (c.code == code) return c.keysym;
  }
  return 0;
}

uint32_t X11Input::keysymOfCodePoint(char32_t cp) {
  if (cp == '\n' || cp == '\r') return kReturn;
  if (cp == '\t') return kTab;
  if (cp == '\b') return kBackSpace;
  if (cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp < 0xa0) || cp > 0x10ffff) return 0;
  if (cp < 0x100) return uint32_t(cp);
  return 0x1000000 + uint32_t(cp);
}

namespace {

std::chrono::steady_clock::duration seconds(double s) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s));
}

}  // namespace

int X11Input::wheelClicks(int32_t value) {
  if (value == 0) return 0;
  const double clicks = std::round(std::fabs(double(value)) / 10);
  return int(std::clamp(clicks, 1.0, 50.0));
}

#if TARNWICK_HAVE_XCB

// The input thread's connection and what it knows of the server's keyboard.
struct X11Input::Connection {
  xcb_connection_t* c = nullptr;
  xcb_window_t root = 0;
  bool xtest = false;
  // The core keyboard map: `per` keysyms for each keycode from `first`.
  uint8_t first = 8;
  int per = 0;
  std::vector<uint32_t> syms;
  bool stale = true;
  bool commandIsSuper = false;
  // Every spare keycode mapped since the map was last given back.
  std::set<uint8_t> lent;
  // When the clients will have read every key typed so far, and the last one typed on a spare
  // keycode, if they read one after another at kKeyReadTime a key from when each was typed.
  std::chrono::steady_clock::time_point keysRead{}, spareKeysRead{};
  // What XTEST holds down: keycodes, buttons, and for each held key (256 + keycode) or button the
  // modifier keys pressed with it, which its release lets go whatever the flags it comes with.
  std::set<uint8_t> keysHeld, buttonsHeld;
  std::map<int, std::vector<uint8_t>> heldWith;

  explicit Connection(const std::string& display, bool super) : commandIsSuper(super) {
    c = connectDisplay(display);
    if (!c) return;
    const xcb_setup_t* setup = xcb_get_setup(c);
    auto it = xcb_setup_roots_iterator(setup);
    if (it.rem && it.data) root = it.data->root;
    const char* name = "XTEST";
    auto* reply = xcb_query_extension_reply(c, xcb_query_extension(c, uint16_t(std::strlen(name)), name), nullptr);
    xtest = reply && reply->present;
    std::free(reply);
  }
  ~Connection() {
    if (c) xcb_disconnect(c);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool ok() const { return c && !xcb_connection_has_error(c); }

  // Reads events the server sent us: a MappingNotify means the keyboard map changed.
  void drain() {
    while (auto* e = xcb_poll_for_event(c)) {
      if ((e->response_type & 0x7f) == XCB_MAPPING_NOTIFY) stale = true;
      std::free(e);
    }
  }

  void readMap() {
    if (!stale) return;
    const xcb_setup_t* setup = xcb_get_setup(c);
    first = setup->min_keycode;
    const int count = setup->max_keycode - setup->min_keycode + 1;
    auto* reply = xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, first, uint8_t(count)), nullptr);
    syms.clear();
    per = 0;
    if (!reply) return;
    per = reply->keysyms_per_keycode;
    const xcb_keysym_t* k = xcb_get_keyboard_mapping_keysyms(reply);
    syms.assign(k, k + xcb_get_keyboard_mapping_keysyms_length(reply));
    std::free(reply);
    stale = false;
  }

  int keycodes() const { return per > 0 ? int(syms.size()) / per : 0; }

  // The keycode that carries the keysym unshifted (0) or shifted (1); none: 0.
  std::pair<uint8_t, bool> find(uint32_t keysym) const {
    for (int column = 0; column < std::min(per, 2); ++column) {
      for (int i = 0; i < keycodes(); ++i) {
        if (syms[size_t(i * per + column)] == keysym) return {uint8_t(first + i), column == 1};
      }
    }
    return {0, false};
  }

  void fake(uint8_t type, uint8_t detail, int16_t x = 0, int16_t y = 0) {
    xcb_test_fake_input(c, type, detail, XCB_CURRENT_TIME, root, x, y, XCB_NONE);
  }
  void key(uint8_t keycode, bool down) {
    if (!keycode) return;
    fake(down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, keycode);
    if (down) {
      keysHeld.insert(keycode);
    } else {
      keysHeld.erase(keycode);
    }
  }
  void press(uint8_t number, bool down) {
    fake(down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, number);
    if (down) {
      buttonsHeld.insert(number);
    } else {
      buttonsHeld.erase(number);
    }
  }
  // Presses the modifier keys not held yet; those it pressed.
  std::vector<uint8_t> hold(std::vector<uint8_t> keys) {
    std::vector<uint8_t> pressed;
    for (auto k : keys) {
      if (!k || keysHeld.count(k)) continue;
      key(k, true);
      pressed.push_back(k);
    }
    return pressed;
  }
  // Lets go of modifier keys, in reverse, unless another held key or button still needs them.
  void letGo(std::vector<uint8_t> keys) {
    std::reverse(keys.begin(), keys.end());
    for (auto k : keys) {
      bool needed = false;
      for (const auto& [id, with] : heldWith) needed = needed || std::count(with.begin(), with.end(), k) > 0;
      if (!needed) key(k, false);
    }
  }
  // A held key or button is released with the modifiers pressed at its down; without a down we saw,
  // with those its own flags name that are held.
  void releaseHeld(int id, std::vector<uint8_t> fallback) {
    std::vector<uint8_t> with;
    if (auto it = heldWith.find(id); it != heldWith.end()) {
      with = std::move(it->second);
      heldWith.erase(it);
    } else {
      for (auto k : fallback) {
        if (keysHeld.count(k)) with.push_back(k);
      }
    }
    letGo(std::move(with));
  }
  // Everything still held goes up: keys and buttons first, then the modifiers.
  void releaseAll() {
    for (uint8_t b : std::vector<uint8_t>(buttonsHeld.begin(), buttonsHeld.end())) press(b, false);
    std::vector<uint8_t> mods;
    for (const auto& [id, with] : heldWith) mods.insert(mods.end(), with.begin(), with.end());
    for (uint8_t k : std::vector<uint8_t>(keysHeld.begin(), keysHeld.end())) {
      if (std::count(mods.begin(), mods.end(), k) == 0) key(k, false);
    }
    heldWith.clear();
    for (uint8_t k : std::vector<uint8_t>(keysHeld.begin(), keysHeld.end())) key(k, false);
  }

  // The modifier keys the flags name, in the order they are pressed.
  std::vector<uint8_t> modifierKeys(uint64_t flags) const {
    std::vector<uint8_t> out;
    auto add = [&](uint32_t keysym) {
      if (auto [code, shifted] = find(keysym); code) out.push_back(code);
    };
    if (flags & inputFlags::control) add(kControlL);
    if (flags & inputFlags::command) add(commandIsSuper ? kSuperL : kControlL);
    if (flags & inputFlags::option) add(kAltL);
    if (flags & inputFlags::shift) add(kShiftL);
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }

  // Maps the keysyms no key carries among those still to type (`ahead`, from `from`, 0 for none) on
  // the empty keycodes, two a keycode (plain and shifted), as many as there are places, all before
  // the first of them is typed: every change of the map has each client fetch it again, and changes
  // made together are fetched together. False when no keycode is empty.
  bool lend(const std::vector<uint32_t>& ahead, size_t from) {
    std::vector<uint8_t> empty;
    for (int i = keycodes() - 1; i >= 0; --i) {
      const auto row = syms.begin() + i * per;
      if (std::all_of(row, row + per, [](uint32_t k) { return k == 0; })) empty.push_back(uint8_t(first + i));
    }
    if (empty.empty()) return false;
    const size_t each = per >= 2 ? 2 : 1;
    std::vector<uint32_t> wanted;
    for (size_t i = from; i < ahead.size() && wanted.size() < empty.size() * each; ++i) {
      const uint32_t keysym = ahead[i];
      if (keysym && !find(keysym).first && std::count(wanted.begin(), wanted.end(), keysym) == 0) {
        wanted.push_back(keysym);
      }
    }
    std::vector<xcb_keysym_t> row(static_cast<size_t>(per));
    for (size_t n = 0; n < wanted.size(); n += each) {
      const uint8_t code = empty[n / each];
      const uint32_t plain = wanted[n], shifted = n + 1 < wanted.size() ? wanted[n + 1] : plain;
      for (int column = 0; column < per; ++column) row[size_t(column)] = column % 2 && each == 2 ? shifted : plain;
      xcb_change_keyboard_mapping(c, 1, code, uint8_t(per), row.data());
      std::copy(row.begin(), row.end(), syms.begin() + (code - first) * per);
      lent.insert(code);
    }
    return true;
  }
  void giveBack() {
    std::vector<xcb_keysym_t> row(size_t(per), 0);
    for (uint8_t code : lent) {
      xcb_change_keyboard_mapping(c, 1, code, uint8_t(per), row.data());
      std::copy(row.begin(), row.end(), syms.begin() + (code - first) * per);
    }
    lent.clear();
  }
  // The spare keycodes are taken for empty again once the keys typed on them have been read (the
  // caller synced and waited first): a client reads a key's character from the map it holds when it
  // takes the key's event, after the server sent it, so a keycode remapped at once would type the
  // next character in its place.
  void takeUpSpares() {
    for (uint8_t code : lent) std::fill_n(syms.begin() + (code - first) * per, per, 0);
  }

  // Types a keysym a key carries; false, typing nothing, when none does.
  bool type(uint32_t keysym) {
    auto [code, shifted] = find(keysym);
    if (!code) return false;
    auto shift = hold({shifted ? find(kShiftL).first : uint8_t(0)});
    key(code, true);
    key(code, false);
    letGo(shift);
    counted(lent.count(code) > 0);
    return true;
  }
  // One more key for the clients to read.
  void counted(bool onSpare) {
    keysRead = std::max(keysRead, std::chrono::steady_clock::now()) + seconds(kKeyReadTime);
    if (onSpare) spareKeysRead = keysRead;
  }

  void sync() { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }

  void button(uint8_t number, int presses) {
    for (int i = 0; i < presses; ++i) {
      fake(XCB_BUTTON_PRESS, number);
      fake(XCB_BUTTON_RELEASE, number);
    }
  }

  static int16_t coordinate(double v) { return int16_t(std::clamp(std::floor(v), -32768.0, 32767.0)); }

  void post(const InputEvent& e) {
    using K = InputEvent::Kind;
    switch (e.kind) {
      case K::moved:
      case K::dragged:
        fake(XCB_MOTION_NOTIFY, 0, coordinate(e.at.x), coordinate(e.at.y));
        break;
      case K::leftDown:
      case K::rightDown: {
        // A press that is one of several (a tap of count n) gives them all here; its up is then none.
        const uint8_t number = e.kind == K::leftDown ? 1 : 3;
        auto with = hold(modifierKeys(e.flags));
        auto& recorded = heldWith[number];
        recorded.insert(recorded.end(), with.begin(), with.end());
        for (int i = 0; i + 1 < e.presses; ++i) button(number, 1);
        press(number, true);
        break;
      }
      case K::leftUp:
      case K::rightUp: {
        const uint8_t number = e.kind == K::leftUp ? 1 : 3;
        press(number, false);
        releaseHeld(number, modifierKeys(e.flags));
        break;
      }
      case K::scroll: {
        auto with = hold(modifierKeys(e.flags));
        button(e.wheelY > 0 ? 4 : 5, wheelClicks(e.wheelY));
        button(e.wheelX > 0 ? 6 : 7, wheelClicks(e.wheelX));
        letGo(with);
        break;
      }
      case K::keyDown:
      case K::keyUp: {
        const uint32_t keysym = keysymOfCode(e.code);
        auto [code, shifted] = keysym ? find(keysym) : std::pair<uint8_t, bool>{0, false};
        const uint8_t shift = shifted && !(e.flags & inputFlags::shift) ? find(kShiftL).first : 0;
        auto mods = modifierKeys(e.flags);
        mods.push_back(shift);
        if (e.kind == K::keyDown) {
          auto with = hold(mods);
          if (code) {
            auto& recorded = heldWith[256 + code];
            recorded.insert(recorded.end(), with.begin(), with.end());
          }
          key(code, true);
          if (code) counted(false);
        } else {
          key(code, false);
          if (code) releaseHeld(256 + code, mods);
        }
        break;
      }
      case K::textDown:  // typed by X11Input::post, which may have to wait for spare keycodes
      case K::textUp:
        break;
    }
  }
};

X11Input::Connection* X11Input::open() {
  if (ended_) return nullptr;
  if (!x_ || !x_->ok()) {
    x_ = std::make_unique<Connection>(display_, options_.commandIsSuper);
    ++opened_;
  }
  return x_->ok() ? x_.get() : nullptr;
}

bool X11Input::trusted() {
  auto* x = open();
  return x && x->xtest;
}

std::vector<InputDisplay> X11Input::displays() {
  std::vector<InputDisplay> out;
  auto* x = open();
  if (!x) return out;
  for (const auto& m : monitorsOf(randrMonitorsOn(x->c))) {
    out.push_back(InputDisplay{.id = m.id, .x = m.x, .y = m.y, .width = m.width, .height = m.height, .main = m.main});
  }
  return out;
}

std::optional<InputPoint> X11Input::pointer() {
  auto* x = open();
  if (!x) return std::nullopt;
  auto* reply = xcb_query_pointer_reply(x->c, xcb_query_pointer(x->c, x->root), nullptr);
  if (!reply) return std::nullopt;
  InputPoint p{double(reply->root_x), double(reply->root_y)};
  std::free(reply);
  return p;
}

void X11Input::restoreMap() {
  if (!x_ || !x_->ok()) return;
  // Nothing stays pressed once the phone no longer controls the display.
  x_->releaseAll();
  x_->giveBack();
  x_->sync();
}

asio::awaitable<void> X11Input::post(std::vector<InputEvent> events) {
  auto* x = open();
  if (!x || !x->xtest) co_return;
  const uint64_t connection = opened_;
  // This post's borrowing decides when the keycodes go back.
  giveBack_.cancel();
  x->drain();
  x->readMap();
  // The texts' keysyms in order, 0 in the place of every other event (`events[step[i]]`), so that
  // the spare keycodes can be mapped for the characters ahead.
  std::vector<uint32_t> ahead;
  std::vector<size_t> step;
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i].kind != InputEvent::Kind::textDown) {
      ahead.push_back(0);
      step.push_back(i);
      continue;
    }
    for (char32_t cp : inputCodePoints(events[i].text)) {
      if (const uint32_t keysym = keysymOfCodePoint(cp)) {
        ahead.push_back(keysym);
        step.push_back(i);
      }
    }
  }
  for (size_t i = 0; i < ahead.size(); ++i) {
    if (!ahead[i]) {
      x->post(events[step[i]]);
      continue;
    }
    if (x->type(ahead[i]) || (x->lend(ahead, i) && x->type(ahead[i]))) continue;
    // No keycode is spare: a character without a key when none was lent at all, else every spare is
    // lent and the keys typed on them are read before they are mapped anew.
    if (x->lent.empty()) continue;
    x->sync();
    reuseGap_.expires_at(std::max(x->spareKeysRead, std::chrono::steady_clock::now()) + seconds(kSpareReuseMargin));
    std::error_code waited;
    co_await reuseGap_.async_wait(asio::redirect_error(asio::use_awaitable, waited));
    // Stopped meanwhile, or the connection broke and another took its place: the rest is not typed.
    if (waited || ended_ || !x_ || opened_ != connection || !x_->ok()) co_return;
    x->drain();
    x->readMap();
    x->takeUpSpares();
    if (!x->type(ahead[i]) && x->lend(ahead, i)) x->type(ahead[i]);
  }
  x->sync();
  // Borrowed keycodes are given back a while after the last input: a client reads the keyboard map
  // when it looks a key up, which may be well after the key was posted.
  if (!x->lent.empty()) {
    giveBack_.expires_at(std::max(x->spareKeysRead, std::chrono::steady_clock::now()) + seconds(kGiveBackAfter));
    giveBack_.async_wait([this](const std::error_code& error) {
      if (error || !x_ || !x_->ok()) return;
      x_->giveBack();
      xcb_flush(x_->c);
    });
  }
}

#else

struct X11Input::Connection {};

X11Input::Connection* X11Input::open() { return nullptr; }

bool X11Input::trusted() { return false; }
std::vector<InputDisplay> X11Input::displays() { return {}; }
std::optional<InputPoint> X11Input::pointer() { return std::nullopt; }
asio::awaitable<void> X11Input::post(std::vector<InputEvent>) { co_return; }
void X11Input::restoreMap() {}

#endif

X11Input::X11Input(Options options)
    : options_(std::move(options)),
      display_(displayName(options_.display)),
      work_(asio::make_work_guard(queue_)),
      giveBack_(queue_),
      reuseGap_(queue_),
      thread_([this] { runJobs(queue_, "input: a job"); }) {}

X11Input::~X11Input() { stop(); }

void X11Input::stop() {
  std::lock_guard lock(stopping_);
  // The last job: nothing stays pressed and the keyboard map is as it was before the connection
  // closes.
  endJobs(queue_, work_, thread_, [this] {
    giveBack_.cancel();
    reuseGap_.cancel();
    restoreMap();
    x_.reset();
    ended_ = true;
  });
}

}  // namespace tarnwick::platform
