#include "platform/WindowList.hpp"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>

#if TARNWICK_HAVE_XCB
#include <xcb/xcb.h>
#endif

namespace tarnwick::platform {

WindowList::WindowList(std::string display) : display_(std::move(display)) {}

#if TARNWICK_HAVE_XCB

namespace {

struct Freed {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, Freed>;

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  auto cookie = xcb_intern_atom(c, 1, static_cast<uint16_t>(std::char_traits<char>::length(name)), name);
  Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(c, cookie, nullptr));
  return reply ? reply->atom : XCB_ATOM_NONE;
}

// The 32-bit values of a property, none when it is missing.
std::vector<uint32_t> cardinals(xcb_connection_t* c, xcb_window_t w, xcb_atom_t property, xcb_atom_t type) {
  std::vector<uint32_t> out;
  if (property == XCB_ATOM_NONE) return out;
  auto cookie = xcb_get_property(c, 0, w, property, type, 0, 1 << 16);
  Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(c, cookie, nullptr));
  if (!reply || reply->format != 32) return out;
  auto* values = static_cast<const uint32_t*>(xcb_get_property_value(reply.get()));
  int count = xcb_get_property_value_length(reply.get()) / 4;
  if (values) out.assign(values, values + count);
  return out;
}

std::string ownerOf(int32_t pid) {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec) return {};
  return exe.filename().string();
}

}  // namespace

std::vector<ListedWindow> WindowList::windows() const {
  std::vector<ListedWindow> out;
  const char* name = display_.empty() ? std::getenv("DISPLAY") : display_.c_str();
  if (!name || !*name) return out;
  int screenNumber = 0;
  xcb_connection_t* c = xcb_connect(name, &screenNumber);
  if (!c) return out;
  std::unique_ptr<xcb_connection_t, void (*)(xcb_connection_t*)> connection(c, xcb_disconnect);
  if (xcb_connection_has_error(c)) return out;
  // The first screen's root: one screen per display is what desktops run.
  auto roots = xcb_setup_roots_iterator(xcb_get_setup(c));
  if (!roots.rem) return out;
  const xcb_window_t root = roots.data->root;

  std::vector<uint32_t> listed = cardinals(c, root, atom(c, "_NET_CLIENT_LIST"), XCB_ATOM_WINDOW);
  if (listed.empty()) {
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr));
    if (tree) {
      const xcb_window_t* children = xcb_query_tree_children(tree.get());
      int count = xcb_query_tree_children_length(tree.get());
      for (int i = 0; children && i < count; ++i) {
        Reply<xcb_get_window_attributes_reply_t> attributes(
            xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, children[i]), nullptr));
        if (attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE) listed.push_back(children[i]);
      }
    }
  }
  const xcb_atom_t pidAtom = atom(c, "_NET_WM_PID");
  for (uint32_t w : listed) {
    auto pids = cardinals(c, w, pidAtom, XCB_ATOM_CARDINAL);
    if (pids.empty() || pids[0] == 0 || pids[0] > INT32_MAX) continue;
    Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, xcb_get_geometry(c, w), nullptr));
    if (!geometry) continue;
    ListedWindow window;
    window.window = w;
    window.pid = static_cast<int32_t>(pids[0]);
    window.owner = ownerOf(window.pid);
    window.width = geometry->width;
    window.height = geometry->height;
    out.push_back(std::move(window));
  }
  return out;
}

#else

std::vector<ListedWindow> WindowList::windows() const { return {}; }

#endif

}  // namespace tarnwick::platform
