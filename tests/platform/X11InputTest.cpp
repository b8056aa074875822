// The input thread on a virtual display of the test's own: its stop lets go of every key and button
// the phone still holds before the thread ends, and nothing connects again after it.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "platform/X11Input.hpp"
#include "support/Await.hpp"
#include "support/VirtualDisplay.hpp"

namespace tarnwick::test {
namespace {

using namespace std::chrono_literals;
using platform::InputEvent;

class Observer {
 public:
  explicit Observer(const std::string& display) {
    for (int attempt = 0; attempt < 20; ++attempt) {
      c_ = xcb_connect(display.c_str(), nullptr);
      if (!xcb_connection_has_error(c_)) break;
      xcb_disconnect(c_);
      c_ = nullptr;
      std::this_thread::sleep_for(100ms);
    }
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
