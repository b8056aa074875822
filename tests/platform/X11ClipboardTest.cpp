// The clipboard thread on a virtual display of the test's own, with xclip as the other program: a
// mebibyte handed over in pieces, refused targets, the change count, and the text written read back.
#include <gtest/gtest.h>
#include <poll.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "platform/X11Clipboard.hpp"
#include "support/Await.hpp"
#include "support/Children.hpp"
#include "support/Eventually.hpp"
#include "support/TempHome.hpp"
#include "support/VirtualDisplay.hpp"

namespace tarnwick::test {
namespace {

using namespace std::chrono_literals;

std::string clipboardShell(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

TEST(X11Clipboard, AMebibyteGoesToAnotherProgramInPieces) {
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/xclip")) << "xclip is not installed (scripts/setup installs it)";
  VirtualDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  platform::X11Clipboard clipboard(display.name());
  std::string text(1'048'576, 'x');
  for (size_t i = 0; i < text.size(); i += 101) text[i] = char('a' + i % 26);
  ASSERT_TRUE(runOn(clipboard.executor(), [&] { return clipboard.write(text); }));
  const std::string on = "DISPLAY=" + display.name() + " ";
  EXPECT_EQ(clipboardShell(on + "/usr/bin/xclip -o -selection clipboard"), text);
  auto targets = clipboardShell(on + "/usr/bin/xclip -o -selection clipboard -t TARGETS");
  for (const char* t : {"TARGETS", "UTF8_STRING", "STRING", "TEXT", "TIMESTAMP"}) {
    EXPECT_NE(targets.find(t), std::string::npos) << t << " in " << targets;
  }
  // A target it does not have is refused.
  EXPECT_EQ(clipboardShell(on + "/usr/bin/xclip -o -selection clipboard -t image/png 2>/dev/null"), "");
  // Our own text reads back without asking the server.
  auto read = runOn(clipboard.executor(), [&] { return clipboard.read(1'048'576); });
  ASSERT_TRUE(read.text);
  EXPECT_EQ(*read.text, text);
  EXPECT_FALSE(runOn(clipboard.executor(), [&] { return clipboard.read(1000); }).text);
}

TEST(X11Clipboard, AnotherProgramTakingTheClipboardCountsAsAChange) {
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/xclip")) << "xclip is not installed (scripts/setup installs it)";
  VirtualDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  TempHome home;
  platform::X11Clipboard clipboard(display.name());
  const uint64_t before = runOn(clipboard.executor(), [&] { return clipboard.changeCount(); });
  ASSERT_TRUE(runOn(clipboard.executor(), [&] { return clipboard.write("ours"); }));
  home.writeFile("theirs.txt", "theirs");
  Child xclip("/bin/sh", {"sh", "-c",
                          "DISPLAY=" + display.name() + " exec /usr/bin/xclip -quiet -selection clipboard -i '" +
                              (home.path() / "theirs.txt").string() + "'"});
  EXPECT_TRUE(eventually(
      [&] {
        auto got = runOn(clipboard.executor(), [&] { return clipboard.read(100); });
        return got.text && *got.text == "theirs";
      },
      20s));
  EXPECT_GE(runOn(clipboard.executor(), [&] { return clipboard.changeCount(); }), before + 2);
}

// A clipboard owner that answers every request in pieces (INCR) and then either streams pieces
// without end or says nothing more. Runs on a thread of its own with its own connection (through the
// service's own loader of libxcb).
class HostileOwner {
 public:
  enum class Mode { endless, silent, trickle, late };
  HostileOwner(const std::string& display, Mode mode) : mode_(mode) {
    c_ = xcb_connect(display.c_str(), nullptr);
    if (!c_ || xcb_connection_has_error(c_)) return;
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c_));
    window_ = xcb_generate_id(c_);
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, it.data->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    clipboard_ = atom("CLIPBOARD");
    incr_ = atom("INCR");
    utf8_ = atom("UTF8_STRING");
    xcb_set_selection_owner(c_, window_, clipboard_, XCB_CURRENT_TIME);
    auto* owner = xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, clipboard_), nullptr);
    ok_ = owner && owner->owner == window_;
    std::free(owner);
    thread_ = std::thread([this] { run(); });
  }
  ~HostileOwner() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (c_) xcb_disconnect(c_);
  }
  bool ok() const { return ok_; }
  // Bytes handed over so far.
  size_t sent() const { return sent_; }

 private:
  xcb_atom_t atom(const char* name) {
    auto* r = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, uint16_t(std::strlen(name)), name), nullptr);
    xcb_atom_t a = r ? r->atom : 0;
    std::free(r);
    return a;
  }
  void answer(const xcb_selection_request_event_t& r, xcb_atom_t target, const std::string& text) {
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, r.requestor, r.property, utf8_, 8, uint32_t(text.size()),
                        text.data());
    xcb_selection_notify_event_t n{};
    n.response_type = XCB_SELECTION_NOTIFY;
    n.requestor = r.requestor;
    n.selection = r.selection;
    n.target = target;
    n.property = r.property;
    n.time = r.time;
    xcb_send_event(c_, 0, r.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&n));
    xcb_flush(c_);
  }
  // First what looks like a late answer to an earlier request for another target, then the answer.
  void answerLate(const xcb_selection_request_event_t& r) {
    answer(r, XCB_ATOM_STRING, "stale");
    std::this_thread::sleep_for(300ms);
    answer(r, r.target, "fresh");
  }
  void run() {
    const std::string piece(65536, 'x');
    while (!stop_) {
      while (auto* e = xcb_poll_for_event(c_)) {
        const uint8_t type = e->response_type & 0x7f;
        if (type == XCB_SELECTION_REQUEST) {
          auto* r = reinterpret_cast<xcb_selection_request_event_t*>(e);
          requestor_ = r->requestor;
          property_ = r->property;
          if (mode_ == Mode::late) {
            answerLate(*r);
            std::free(e);
            continue;
          }
          const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
          xcb_change_window_attributes(c_, requestor_, XCB_CW_EVENT_MASK, &mask);
          const uint32_t size = 100'000'000;
          xcb_change_property(c_, XCB_PROP_MODE_REPLACE, requestor_, property_, incr_, 32, 1, &size);
          xcb_selection_notify_event_t n{};
          n.response_type = XCB_SELECTION_NOTIFY;
          n.requestor = r->requestor;
          n.selection = r->selection;
          n.target = r->target;
          n.property = r->property;
          n.time = r->time;
          xcb_send_event(c_, 0, r->requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&n));
        } else if (type == XCB_PROPERTY_NOTIFY && mode_ == Mode::trickle) {
          auto* p = reinterpret_cast<xcb_property_notify_event_t*>(e);
          // A byte well within the silence limit after each piece is taken, for about 20 s.
          if (p->window == requestor_ && p->atom == property_ && p->state == XCB_PROPERTY_DELETE && sent_ < 40) {
            due_ = std::chrono::steady_clock::now() + 500ms;
          }
        } else if (type == XCB_PROPERTY_NOTIFY && mode_ == Mode::endless) {
          auto* p = reinterpret_cast<xcb_property_notify_event_t*>(e);
          if (p->window == requestor_ && p->atom == property_ && p->state == XCB_PROPERTY_DELETE &&
              sent_ < 100'000'000) {
            xcb_change_property(c_, XCB_PROP_MODE_REPLACE, requestor_, property_, utf8_, 8, uint32_t(piece.size()),
                                piece.data());
            sent_ += piece.size();
          }
        }
        std::free(e);
      }
      if (due_ && std::chrono::steady_clock::now() >= *due_) {
        due_.reset();
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, requestor_, property_, utf8_, 8, 1, "x");
        ++sent_;
      }
      xcb_flush(c_);
      pollfd p{xcb_get_file_descriptor(c_), POLLIN, 0};
      ::poll(&p, 1, 50);
    }
  }

  Mode mode_;
  std::optional<std::chrono::steady_clock::time_point> due_;
  xcb_connection_t* c_ = nullptr;
  xcb_window_t window_ = 0, requestor_ = 0;
  xcb_atom_t clipboard_ = 0, incr_ = 0, utf8_ = 0, property_ = 0;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> sent_{0};
  std::thread thread_;
};

TEST(X11Clipboard, AnOwnerStreamingWithoutEndIsCutAtTheLimit) {
  VirtualDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  HostileOwner owner(display.name(), HostileOwner::Mode::endless);
  ASSERT_TRUE(owner.ok());
  platform::X11Clipboard clipboard(display.name());
  auto read = runOn(clipboard.executor(), [&] { return clipboard.read(1'048'576); });
  EXPECT_TRUE(read.tooLong);
  EXPECT_FALSE(read.text);
  // It stopped asking for more just past the limit.
  const size_t sent = owner.sent();
  EXPECT_LT(sent, 2'000'000u);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_LE(owner.sent(), sent + 65536);
}

TEST(X11Clipboard, AnOwnerThatFallsSilentEndsTheReadAfterASecond) {
  VirtualDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  HostileOwner owner(display.name(), HostileOwner::Mode::silent);
  ASSERT_TRUE(owner.ok());
  platform::X11Clipboard clipboard(display.name());
  const auto start = std::chrono::steady_clock::now();
  auto read = runOn(clipboard.executor(), [&] { return clipboard.read(1'048'576); });
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_FALSE(read.tooLong);
  EXPECT_FALSE(read.text);
  EXPECT_GE(seconds, platform::X11Clipboard::kSilence * 0.9);
  EXPECT_LT(seconds, 15.0);
}

TEST(X11Clipboard, AnOwnerTricklingItsAnswerEndsTheReadAtTheOverallLimit) {
  VirtualDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  HostileOwner owner(display.name(), HostileOwner::Mode::trickle);
  ASSERT_TRUE(owner.ok());
  platform::X11Clipboard clipboard(display.name());
  const auto start = std::chrono::steady_clock::now();
  auto read = runOn(clipboard.executor(), [&] { return clipboard.read(1'048'576); });
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_FALSE(read.text);
  EXPECT_GT(owner.sent(), 5u);
  EXPECT_GE(seconds, platform::X11Clipboard::kReadLimit * 0.9);
  EXPECT_LT(seconds, platform::X11Clipboard::kReadLimit + 3);
}

TEST(X11Clipboard, AnAnswerForAnotherTargetIsNotTakenAsTheReadsAnswer) {
  VirtualDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  HostileOwner owner(display.name(), HostileOwner::Mode::late);
  ASSERT_TRUE(owner.ok());
  platform::X11Clipboard clipboard(display.name());
  auto read = runOn(clipboard.executor(), [&] { return clipboard.read(1000); });
  ASSERT_TRUE(read.text);
  EXPECT_EQ(*read.text, "fresh");
}

// Another program that asks for the clipboard under several properties of one window, takes the
// first piece of each and then reads no further.
class AbandoningRequestor {
 public:
  AbandoningRequestor(const std::string& display, int requests) {
    c_ = xcb_connect(display.c_str(), nullptr);
    if (!c_ || xcb_connection_has_error(c_)) return;
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c_));
    const xcb_window_t window = xcb_generate_id(c_);
    const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window, it.data->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
    const xcb_atom_t clipboard = atom("CLIPBOARD"), utf8 = atom("UTF8_STRING"), incr = atom("INCR");
    for (int i = 0; i < requests; ++i) {
      const xcb_atom_t prop = atom(("ABANDONED_" + std::to_string(i)).c_str());
      xcb_convert_selection(c_, window, clipboard, utf8, prop, XCB_CURRENT_TIME);
      xcb_flush(c_);
      xcb_generic_event_t* e = nextEvent();
      while (e && (e->response_type & 0x7f) != XCB_SELECTION_NOTIFY) {
        std::free(e);
        e = nextEvent();
      }
      if (!e) return;
      std::free(e);
      auto* reply =
          xcb_get_property_reply(c_, xcb_get_property(c_, 1, window, prop, XCB_GET_PROPERTY_TYPE_ANY, 0, 1), nullptr);
      if (reply && reply->type == incr) ++incr_;
      std::free(reply);
      xcb_flush(c_);
    }
  }
  ~AbandoningRequestor() {
    if (c_) xcb_disconnect(c_);
  }
  // Answers that came in pieces.
  int inPieces() const { return incr_; }

 private:
  // The next event within ten seconds.
  xcb_generic_event_t* nextEvent() {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      if (auto* e = xcb_poll_for_event(c_)) return e;
      pollfd p{xcb_get_file_descriptor(c_), POLLIN, 0};
      ::poll(&p, 1, 50);
    }
    return nullptr;
  }
  xcb_atom_t atom(const char* name) {
    auto* r = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, uint16_t(std::strlen(name)), name), nullptr);
    xcb_atom_t a = r ? r->atom : 0;
    std::free(r);
    return a;
  }
  xcb_connection_t* c_ = nullptr;
  int incr_ = 0;
};

TEST(X11Clipboard, TransfersARequestorAbandonsAreDroppedAndCapped) {
  VirtualDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  platform::X11Clipboard clipboard(display.name());
  ASSERT_TRUE(runOn(clipboard.executor(), [&] { return clipboard.write(std::string(1'048'576, 'y')); }));
  const int requests = int(platform::X11Clipboard::kMaxTransfers) + 2;
  AbandoningRequestor requestor(display.name(), requests);
  EXPECT_EQ(requestor.inPieces(), requests);
  // The requestor still runs but asks for nothing more: only the newest few are kept, then none.
  EXPECT_EQ(runOn(clipboard.executor(), [&] { return clipboard.transfersOpen(); }),
            platform::X11Clipboard::kMaxTransfers);
  EXPECT_TRUE(eventually([&] { return runOn(clipboard.executor(), [&] { return clipboard.transfersOpen(); }) == 0; },
                         std::chrono::milliseconds(int(platform::X11Clipboard::kTransferIdle * 1000)) + 10s));
}

TEST(X11Clipboard, StopEndsTheThreadWithItsTextAndTransfers) {
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/xclip")) << "xclip is not installed (scripts/setup installs it)";
  VirtualDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  platform::X11Clipboard clipboard(display.name());
  ASSERT_TRUE(runOn(clipboard.executor(), [&] { return clipboard.write(std::string(1'048'576, 'z')); }));
  AbandoningRequestor requestor(display.name(), 2);
  ASSERT_EQ(runOn(clipboard.executor(), [&] { return clipboard.transfersOpen(); }), 2u);
  const auto began = std::chrono::steady_clock::now();
  clipboard.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
  // The text went with the connection: nobody owns the clipboard.
  EXPECT_EQ(clipboardShell("DISPLAY=" + display.name() + " /usr/bin/xclip -o -selection clipboard 2>/dev/null"), "");
  clipboard.stop();
}

}  // namespace
}  // namespace tarnwick::test
