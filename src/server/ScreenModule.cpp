#include <asio/post.hpp>
#include <atomic>
#include <functional>

#include "api/ScreenRoutes.hpp"
#include "platform/SessionSignal.hpp"
#include "platform/X11Capture.hpp"
#include "platform/X11Clipboard.hpp"
#include "platform/X11Input.hpp"
#include "remote/LiveSockets.hpp"
#include "remote/MacAccess.hpp"
#include "remote/MacClipboard.hpp"
#include "remote/Screen.hpp"
#include "remote/ScreenControl.hpp"
#include "server/Modules.hpp"

namespace tarnwick::modules {

namespace {

// The announcement of the phone's input, sent on the blocking pool: a session bus that stalls holds
// up neither the input thread nor more than one pool thread (announcements while one is under way
// are dropped; they are throttled anyway). Each gives up after the signal's limit, or at once when
// the module stops.
std::function<void()> announcer(std::shared_ptr<platform::SessionSignal> signal, Executor blocking) {
  auto sending = std::make_shared<std::atomic<bool>>(false);
  return [signal, sending, blocking] {
    if (sending->exchange(true)) return;
    asio::post(blocking, [signal, sending] {
      signal->post("dev.mirrow.screen-input");
      sending->store(false);
    });
  };
}

}  // namespace

ScreenBuilt buildScreen(const Ground& ground, std::shared_ptr<const platform::Workspace> workspace,
                        std::shared_ptr<platform::CaptureSource> source, std::shared_ptr<remote::Terminals> terminals) {
  ScreenBuilt built;
  if (!source) source = std::make_shared<platform::X11Capture>();
  built.own = std::make_shared<remote::OwnInput>();
  built.screen = std::make_shared<remote::Screen>(ground.executor, ground.blocking, ground.clock, source, built.own);
  built.access = std::make_shared<const remote::MacAccess>(ground.blocking, source, std::move(workspace));
  auto input = std::make_shared<platform::X11Input>();
  auto signal = std::make_shared<platform::SessionSignal>();
  built.control =
      std::make_shared<remote::ScreenControl>(input, ground.clock, built.own, announcer(signal, ground.blocking));
  auto store = std::make_shared<platform::X11Clipboard>();
  auto clipboard = std::make_shared<remote::MacClipboard>(store, built.control, ground.clock);
  remote::ScreenSocket::Services live;
  live.screen = built.screen;
  live.control = built.control;
  live.pointer = std::make_shared<remote::PointerWatch>(input);
  live.executor = ground.executor;
  live.blocking = ground.blocking;
  built.live = std::make_shared<remote::LiveSockets>(std::move(live), std::move(terminals));
  built.module.install<ScreenRoutes>(built.screen, built.control, clipboard);
  // After the server has drained: the capture ends, then its thread with the source; the input
  // thread lets go of whatever the phone held and ends, then the clipboard's.
  built.module.stop = [screen = built.screen, input, store, signal,
                       blocking = ground.blocking]() -> asio::awaitable<void> {
    // First, on this thread: an announcement waiting on a stalled bus must not hold a pool thread
    // through the shutdown.
    signal->stop();
    auto stop = [screen, input, store] {
      screen->stop();
      input->stop();
      store->stop();
    };
    return offload(blocking, std::move(stop));
  };
  return built;
}

}  // namespace tarnwick::modules
