#pragma once
// An X client that paints on command: fills the root window, or a part of it, with a colour and
// returns once the server has done it (a round trip), so whatever watches the screen can see the
// paint next. libxcb is opened at run time, as the service opens it: the test programs link none of
// it beside the service's own loader.
#include <dlfcn.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace tarnwick::test {

class Painter {
 public:
  // Connects to `display` (":N"); ok() is false when it cannot.
  explicit Painter(const std::string& display) {
    lib_ = ::dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!lib_ || !bind()) return;
    c_ = connect_(display.c_str(), nullptr);
    if (!c_ || hasError_(c_)) return;
    screen_ = rootsIterator_(setup_(c_)).data;
    if (!screen_) return;
    gc_ = generateId_(c_);
    const uint32_t subwindows = XCB_SUBWINDOW_MODE_INCLUDE_INFERIORS;
    createGc_(c_, gc_, screen_->root, XCB_GC_SUBWINDOW_MODE, &subwindows);
    ok_ = sync();
  }
  ~Painter() {
    if (c_) disconnect_(c_);
    if (lib_) ::dlclose(lib_);
  }
  Painter(const Painter&) = delete;
  Painter& operator=(const Painter&) = delete;

  bool ok() const { return ok_; }
  int width() const { return screen_ ? screen_->width_in_pixels : 0; }
  int height() const { return screen_ ? screen_->height_in_pixels : 0; }

  // Fills the whole root with 0xRRGGBB; false when the server did not answer.
  bool fill(uint32_t rgb) { return fill(0, 0, width(), height(), rgb); }
  bool fill(int x, int y, int w, int h, uint32_t rgb) {
    if (!ok_) return false;
    changeGc_(c_, gc_, XCB_GC_FOREGROUND, &rgb);
    const xcb_rectangle_t area{int16_t(x), int16_t(y), uint16_t(w), uint16_t(h)};
    fillRectangle_(c_, screen_->root, gc_, 1, &area);
    return sync();
  }

 private:
  template <class F>
  bool find(F& f, const char* name) {
    f = reinterpret_cast<F>(::dlsym(lib_, name));
    return f != nullptr;
  }
  bool bind() {
    return find(connect_, "xcb_connect") && find(hasError_, "xcb_connection_has_error") &&
           find(disconnect_, "xcb_disconnect") && find(setup_, "xcb_get_setup") &&
           find(rootsIterator_, "xcb_setup_roots_iterator") && find(generateId_, "xcb_generate_id") &&
           find(createGc_, "xcb_create_gc") && find(changeGc_, "xcb_change_gc") &&
           find(fillRectangle_, "xcb_poly_fill_rectangle") && find(inputFocus_, "xcb_get_input_focus") &&
           find(inputFocusReply_, "xcb_get_input_focus_reply");
  }
  // A round trip: every request before it is done once its reply is here.
  bool sync() {
    auto* reply = inputFocusReply_(c_, inputFocus_(c_), nullptr);
    std::free(reply);
    return reply != nullptr && !hasError_(c_);
  }

  void* lib_ = nullptr;
  xcb_connection_t* c_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
  xcb_gcontext_t gc_ = 0;
  bool ok_ = false;
  decltype(&xcb_connect) connect_ = nullptr;
  decltype(&xcb_connection_has_error) hasError_ = nullptr;
  decltype(&xcb_disconnect) disconnect_ = nullptr;
  decltype(&xcb_get_setup) setup_ = nullptr;
  decltype(&xcb_setup_roots_iterator) rootsIterator_ = nullptr;
  decltype(&xcb_generate_id) generateId_ = nullptr;
  decltype(&xcb_create_gc) createGc_ = nullptr;
  decltype(&xcb_change_gc) changeGc_ = nullptr;
  decltype(&xcb_poly_fill_rectangle) fillRectangle_ = nullptr;
  decltype(&xcb_get_input_focus) inputFocus_ = nullptr;
  decltype(&xcb_get_input_focus_reply) inputFocusReply_ = nullptr;
};

}  // namespace tarnwick::test
