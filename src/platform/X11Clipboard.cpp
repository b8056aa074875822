#include "platform/X11Clipboard.hpp"

#include <poll.h>

#include <algorithm>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "platform/X11Capture.hpp"

#if TARNWICK_HAVE_XCB
#include <xcb/xcb.h>
#include <xcb/xfixes.h>
#endif

namespace tarnwick::platform {

#if TARNWICK_HAVE_XCB

namespace {

using ClipClock = std::chrono::steady_clock;

// Latin-1 bytes of UTF-8 text; none when a character lies outside it.
std::optional<std::string> latin1Of(const std::string& utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size(); ++i) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    if (b < 0x80) {
      out.push_back(char(b));
    } else if ((b == 0xc2 || b == 0xc3) && i + 1 < utf8.size()) {
      out.push_back(char(((b & 0x03) << 6) | (static_cast<unsigned char>(utf8[++i]) & 0x3f)));
    } else {
      return std::nullopt;
    }
  }
  return out;
}

std::string utf8OfLatin1(const std::string& latin1) {
  std::string out;
  out.reserve(latin1.size());
  for (char ch : latin1) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x80) {
      out.push_back(ch);
    } else {
      out.push_back(char(0xc0 | (b >> 6)));
      out.push_back(char(0x80 | (b & 0x3f)));
    }
  }
  return out;
}

}  // namespace

struct X11Clipboard::Connection {
  xcb_connection_t* c = nullptr;
  xcb_window_t window = 0;
  xcb_atom_t clipboard = 0, utf8 = 0, targets = 0, text = 0, timestamp = 0, incr = 0, property = 0;
  uint8_t fixesEvent = 0;
  bool fixes = false;
  uint64_t changes = 0;
  // What we own, and since when.
  std::optional<std::string> owned;
  xcb_timestamp_t ownedSince = 0;
  // Largest property written in one piece.
  size_t chunk = 65536;

  // A transfer in pieces (INCR) to another program: the next piece goes when it deletes the last.
  struct Transfer {
    xcb_atom_t type = 0;
    std::string data;
    size_t offset = 0;
    ClipClock::time_point started, active;
  };
  std::map<std::pair<xcb_window_t, xcb_atom_t>, Transfer> transfers;

  std::unique_ptr<asio::posix::stream_descriptor> fd;

  explicit Connection(const std::string& display) {
    c = connectDisplay(display);
    if (!c) return;
    const xcb_setup_t* setup = xcb_get_setup(c);
    auto it = xcb_setup_roots_iterator(setup);
    if (!it.rem || !it.data) return;
    // Pieces well under the server's request size (without BIG-REQUESTS), as other programs read them.
    chunk = std::max<size_t>(4096, size_t(setup->maximum_request_length) * 4 / 2);
    window = xcb_generate_id(c);
    const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, it.data->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
    clipboard = atom("CLIPBOARD");
    utf8 = atom("UTF8_STRING");
    targets = atom("TARGETS");
    text = atom("TEXT");
    timestamp = atom("TIMESTAMP");
    incr = atom("INCR");
    property = atom("TARNWICK_CLIPBOARD");
    const char* name = "XFIXES";
    auto* ext = xcb_query_extension_reply(c, xcb_query_extension(c, uint16_t(std::strlen(name)), name), nullptr);
    if (ext && ext->present) {
      fixesEvent = ext->first_event;
      std::free(xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 5, 0), nullptr));
      xcb_xfixes_select_selection_input(c, window, clipboard,
                                        XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                            XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                            XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
      fixes = true;
    }
    std::free(ext);
    xcb_flush(c);
  }
  ~Connection() {
    if (fd) fd->release();
    if (c) xcb_disconnect(c);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool ok() const { return c && window && !xcb_connection_has_error(c); }

  xcb_atom_t atom(const char* name) {
    auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr);
    const xcb_atom_t a = reply ? reply->atom : 0;
    std::free(reply);
    return a;
  }

  void put(xcb_window_t w, xcb_atom_t prop, xcb_atom_t type, uint8_t format, const void* data, size_t bytes) {
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, prop, type, format, uint32_t(bytes / (format / 8)), data);
  }

  void notify(const xcb_selection_request_event_t& r, xcb_atom_t prop) {
    xcb_selection_notify_event_t n{};
    n.response_type = XCB_SELECTION_NOTIFY;
    n.time = r.time;
    n.requestor = r.requestor;
    n.selection = r.selection;
    n.target = r.target;
    n.property = prop;
    xcb_send_event(c, 0, r.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&n));
  }

  // Another program asks for what we own: answered, or refused with no property.
  void serve(const xcb_selection_request_event_t& r) {
    const xcb_atom_t prop = r.property ? r.property : r.target;
    if (!owned || r.selection != clipboard || r.owner != window) return notify(r, XCB_NONE);
    if (r.target == targets) {
      std::vector<xcb_atom_t> list{targets, utf8, text, timestamp};
      if (latin1Of(*owned)) list.push_back(XCB_ATOM_STRING);
      put(r.requestor, prop, XCB_ATOM_ATOM, 32, list.data(), list.size() * 4);
      return notify(r, prop);
    }
    if (r.target == timestamp) {
      put(r.requestor, prop, XCB_ATOM_INTEGER, 32, &ownedSince, 4);
      return notify(r, prop);
    }
    std::string data;
    xcb_atom_t type = 0;
    if (r.target == utf8 || r.target == text) {
      data = *owned;
      type = utf8;
    } else if (r.target == XCB_ATOM_STRING) {
      auto latin = latin1Of(*owned);
      if (!latin) return notify(r, XCB_NONE);
      data = std::move(*latin);
      type = XCB_ATOM_STRING;
    } else {
      return notify(r, XCB_NONE);
    }
    if (data.size() <= chunk) {
      put(r.requestor, prop, type, 8, data.data(), data.size());
      return notify(r, prop);
    }
    // In pieces: the requestor deletes the property to ask for the next one.
    const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(c, r.requestor, XCB_CW_EVENT_MASK, &mask);
    const uint32_t size = uint32_t(data.size());
    put(r.requestor, prop, incr, 32, &size, 4);
    const auto now = ClipClock::now();
    transfers[{r.requestor, prop}] = Transfer{type, std::move(data), 0, now, now};
    // Each holds a copy of the text: the oldest go when too many are open at once.
    while (transfers.size() > X11Clipboard::kMaxTransfers) {
      auto oldest = std::min_element(transfers.begin(), transfers.end(),
                                     [](const auto& a, const auto& b) { return a.second.started < b.second.started; });
      endTransfer(oldest);
    }
    notify(r, prop);
  }

  // Ends a transfer; the requestor's events are no longer wanted once no other transfer goes to it.
  void endTransfer(std::map<std::pair<xcb_window_t, xcb_atom_t>, Transfer>::iterator it) {
    const xcb_window_t w = it->first.first;
    transfers.erase(it);
    for (const auto& [key, t] : transfers) {
      if (key.first == w) return;
    }
    const uint32_t none = XCB_EVENT_MASK_NO_EVENT;
    xcb_change_window_attributes(c, w, XCB_CW_EVENT_MASK, &none);
  }

  // A requestor that stopped asking for pieces is not waited for without end.
  void dropIdleTransfers() {
    const auto idle = std::chrono::milliseconds(int(X11Clipboard::kTransferIdle * 1000));
    const auto now = ClipClock::now();
    for (auto it = transfers.begin(); it != transfers.end();) {
      if (now - it->second.active > idle) {
        auto gone = it++;
        endTransfer(gone);
      } else {
        ++it;
      }
    }
  }

  void nextPiece(xcb_window_t w, xcb_atom_t prop) {
    auto it = transfers.find({w, prop});
    if (it == transfers.end()) return;
    auto& t = it->second;
    const size_t n = std::min(chunk, t.data.size() - t.offset);
    put(w, prop, t.type, 8, t.data.data() + t.offset, n);
    t.offset += n;
    t.active = ClipClock::now();
    // The last, empty piece ends it.
    if (n == 0) endTransfer(it);
  }

  // Everything that may come while nobody waits for a particular event.
  void handle(xcb_generic_event_t* e) {
    const uint8_t type = e->response_type & 0x7f;
    if (type == 0) {
      // An error: a requestor that went away ends its transfers.
      auto* error = reinterpret_cast<xcb_generic_error_t*>(e);
      for (auto it = transfers.begin(); it != transfers.end();) {
        it = it->first.first == error->resource_id ? transfers.erase(it) : std::next(it);
      }
    } else if (type == XCB_SELECTION_REQUEST) {
      serve(*reinterpret_cast<xcb_selection_request_event_t*>(e));
    } else if (type == XCB_SELECTION_CLEAR) {
      auto* clear = reinterpret_cast<xcb_selection_clear_event_t*>(e);
      if (clear->selection == clipboard) owned.reset();
    } else if (type == XCB_PROPERTY_NOTIFY) {
      auto* p = reinterpret_cast<xcb_property_notify_event_t*>(e);
      if (p->state == XCB_PROPERTY_DELETE && p->window != window) nextPiece(p->window, p->atom);
    } else if (fixes && type == fixesEvent + XCB_XFIXES_SELECTION_NOTIFY) {
      ++changes;
    }
  }

  void drain() {
    while (auto* e = xcb_poll_for_event(c)) {
      handle(e);
      std::free(e);
    }
    dropIdleTransfers();
    xcb_flush(c);
  }

  // The next event `wanted` takes, serving all others meanwhile; null when `deadline` passed first.
  template <class Wanted>
  xcb_generic_event_t* awaitEvent(Wanted wanted, ClipClock::time_point deadline) {
    for (;;) {
      xcb_flush(c);
      while (auto* e = xcb_poll_for_event(c)) {
        if (wanted(e)) return e;
        handle(e);
        std::free(e);
      }
      if (xcb_connection_has_error(c)) return nullptr;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - ClipClock::now()).count();
      if (left <= 0) return nullptr;
      pollfd p{xcb_get_file_descriptor(c), POLLIN, 0};
      ::poll(&p, 1, int(std::min<long long>(left, 1000)));
    }
  }

  ClipClock::time_point silence() const {
    return ClipClock::now() + std::chrono::milliseconds(int(X11Clipboard::kSilence * 1000));
  }
  // The silence limit, but never past the end of the whole read.
  ClipClock::time_point silence(ClipClock::time_point end) const { return std::min(silence(), end); }

  // The server's time now: a property change on our window comes back stamped.
  xcb_timestamp_t serverTime() {
    xcb_change_property(c, XCB_PROP_MODE_APPEND, window, property, XCB_ATOM_INTEGER, 32, 0, nullptr);
    auto* e = awaitEvent(
        [&](xcb_generic_event_t* ev) {
          if ((ev->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
          auto* p = reinterpret_cast<xcb_property_notify_event_t*>(ev);
          return p->window == window && p->atom == property;
        },
        silence());
    xcb_timestamp_t t = XCB_CURRENT_TIME;
    if (e) t = reinterpret_cast<xcb_property_notify_event_t*>(e)->time;
    std::free(e);
    return t;
  }

  struct Got {
    xcb_atom_t type = 0;
    std::string bytes;
    bool tooLong = false;
  };
  // Our property's value, deleted as it is read; at most `limit` bytes.
  std::optional<Got> take(size_t limit) {
    const uint32_t words = uint32_t(std::min<size_t>(limit / 4 + 1, UINT32_MAX));
    auto* reply = xcb_get_property_reply(
        c, xcb_get_property(c, 1, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, words), nullptr);
    if (!reply) return std::nullopt;
    Got got;
    got.type = reply->type;
    const int length = xcb_get_property_value_length(reply);
    const auto* value = static_cast<const char*>(xcb_get_property_value(reply));
    if (size_t(std::max(0, length)) > limit || reply->bytes_after > 0) {
      got.tooLong = true;
      // What is left of it is not kept.
      xcb_delete_property(c, window, property);
    } else if (value && length > 0) {
      got.bytes.assign(value, size_t(length));
    }
    std::free(reply);
    return got;
  }

  Read convert(xcb_atom_t target, size_t limit, bool& refused, ClipClock::time_point end) {
    refused = false;
    // An answer to an earlier read that gave up on it may still come: one for another selection,
    // target or property is not this read's.
    drain();
    xcb_delete_property(c, window, property);
    xcb_convert_selection(c, window, clipboard, target, property, XCB_CURRENT_TIME);
    auto* e = awaitEvent(
        [&](xcb_generic_event_t* ev) {
          if ((ev->response_type & 0x7f) != XCB_SELECTION_NOTIFY) return false;
          auto* n = reinterpret_cast<xcb_selection_notify_event_t*>(ev);
          return n->requestor == window && n->selection == clipboard && n->target == target &&
                 (n->property == property || n->property == XCB_NONE);
        },
        silence(end));
    if (!e) return {};
    const xcb_atom_t prop = reinterpret_cast<xcb_selection_notify_event_t*>(e)->property;
    std::free(e);
    if (prop == XCB_NONE) {
      refused = true;
      return {};
    }
    auto got = take(limit);
    if (!got) return {};
    if (got->tooLong) return Read{std::nullopt, true};
    if (got->type != incr) return Read{textOf(got->type, std::move(got->bytes)), false};
    // In pieces: each new value is the next piece, an empty one the end.
    std::string all;
    for (;;) {
      auto* step = awaitEvent(
          [&](xcb_generic_event_t* ev) {
            if ((ev->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
            auto* p = reinterpret_cast<xcb_property_notify_event_t*>(ev);
            return p->window == window && p->atom == property && p->state == XCB_PROPERTY_NEW_VALUE;
          },
          silence(end));
      if (!step) return {};
      std::free(step);
      auto piece = take(limit - all.size());
      if (!piece) return {};
      if (piece->tooLong) return Read{std::nullopt, true};
      if (piece->bytes.empty()) return Read{textOf(piece->type, std::move(all)), false};
      all += piece->bytes;
    }
  }

  std::optional<std::string> textOf(xcb_atom_t type, std::string bytes) const {
    if (type == XCB_ATOM_STRING) return utf8OfLatin1(bytes);
    if (type == utf8 || type == text) return bytes;
    return std::nullopt;
  }

  Read read(size_t limit) {
    auto* reply = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, clipboard), nullptr);
    const xcb_window_t owner = reply ? reply->owner : XCB_NONE;
    std::free(reply);
    // Another program took it even if its SelectionClear has not been read yet.
    if (owner != window) owned.reset();
    if (owned) {
      if (owned->size() > limit) return Read{std::nullopt, true};
      return Read{owned, false};
    }
    if (owner == XCB_NONE) return {};
    // An owner that trickles its answer does not hold the clipboard thread beyond this.
    const auto end = ClipClock::now() + std::chrono::milliseconds(int(X11Clipboard::kReadLimit * 1000));
    bool refused = false;
    auto got = convert(utf8, limit, refused, end);
    if (refused) got = convert(XCB_ATOM_STRING, limit, refused, end);
    return got;
  }

  bool write(const std::string& value) {
    const xcb_timestamp_t time = serverTime();
    xcb_set_selection_owner(c, window, clipboard, time);
    auto* reply = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, clipboard), nullptr);
    const bool ours = reply && reply->owner == window;
    std::free(reply);
    if (!ours) {
      owned.reset();
      return false;
    }
    owned = value;
    ownedSince = time;
    return true;
  }
};

X11Clipboard::Connection* X11Clipboard::open() {
  if (ended_) return nullptr;
  if (!x_ || !x_->ok()) {
    x_.reset();
    x_ = std::make_unique<Connection>(display_);
    if (!x_->ok()) return nullptr;
    x_->fd = std::make_unique<asio::posix::stream_descriptor>(queue_, xcb_get_file_descriptor(x_->c));
    watch();
  }
  return x_.get();
}

void X11Clipboard::watch() {
  if (!x_ || !x_->fd) return;
  Connection* watched = x_.get();
  x_->fd->async_wait(asio::posix::stream_descriptor::wait_read, [this, watched](const std::error_code& error) {
    if (error || x_.get() != watched || !x_->ok()) return;
    x_->drain();
    watch();
  });
}

X11Clipboard::Read X11Clipboard::read(size_t limit) {
  auto* x = open();
  if (!x) return {};
  auto got = x->read(limit);
  x->drain();
  return got;
}

bool X11Clipboard::write(const std::string& text) {
  auto* x = open();
  if (!x) return false;
  const bool ok = x->write(text);
  x->drain();
  return ok;
}

uint64_t X11Clipboard::changeCount() {
  auto* x = open();
  if (!x) return 0;
  x->drain();
  return x->changes;
}

size_t X11Clipboard::transfersOpen() {
  if (!x_ || !x_->ok()) return 0;
  x_->drain();
  return x_->transfers.size();
}

#else

struct X11Clipboard::Connection {};
X11Clipboard::Connection* X11Clipboard::open() { return nullptr; }
void X11Clipboard::watch() {}
X11Clipboard::Read X11Clipboard::read(size_t) { return {}; }
bool X11Clipboard::write(const std::string&) { return false; }
uint64_t X11Clipboard::changeCount() { return 0; }
size_t X11Clipboard::transfersOpen() { return 0; }

#endif

X11Clipboard::X11Clipboard(std::optional<std::string> display)
    : display_(displayName(display)), work_(asio::make_work_guard(queue_)), thread_([this] {
        // The clipboard's thread: the service's clipboard work and other programs' requests, in order.
        runJobs(queue_, "clipboard: a job");
      }) {}

X11Clipboard::~X11Clipboard() { stop(); }

void X11Clipboard::stop() {
  std::lock_guard lock(stopping_);
  // The last job closes the connection; its watch ends with it.
  endJobs(queue_, work_, thread_, [this] {
    x_.reset();
    ended_ = true;
  });
}

}  // namespace tarnwick::platform
