#include "api/MacRoutes.hpp"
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

ScreenBuilt buildScreen(const Ground& ground, std::shared_ptr<const platform::Workspace> workspace,
                        std::shared_ptr<platform::CaptureSource> source) {
  ScreenBuilt built;
  if (!source) source = std::make_shared<platform::X11Capture>();
  built.own = std::make_shared<remote::OwnInput>();
  built.screen = std::make_shared<remote::Screen>(ground.executor, ground.blocking, ground.clock, source, built.own);
  auto access = std::make_shared<const remote::MacAccess>(ground.blocking, source, std::move(workspace));
  auto input = std::make_shared<platform::X11Input>();
  auto signal = std::make_shared<platform::SessionSignal>();
  auto announce = [signal] { signal->post("dev.mirrow.screen-input"); };
  built.control = std::make_shared<remote::ScreenControl>(input, ground.clock, built.own, announce);
  auto clipboard =
      std::make_shared<remote::MacClipboard>(std::make_shared<platform::X11Clipboard>(), built.control, ground.clock);
  remote::ScreenSocket::Services live;
  live.screen = built.screen;
  live.control = built.control;
  live.pointer = std::make_shared<remote::PointerWatch>(input);
  live.executor = ground.executor;
  live.blocking = ground.blocking;
  built.live = std::make_shared<remote::LiveSockets>(std::move(live));
  built.module.install<ScreenRoutes>(built.screen, built.control, clipboard);
  built.module.install<MacRoutes>(access, ground.home);
  // After the server has drained: the capture ends, then its thread with the source.
  built.module.stop = [screen = built.screen, blocking = ground.blocking]() -> asio::awaitable<void> {
    auto stop = [screen] { screen->stop(); };
    return offload(blocking, std::move(stop));
  };
  return built;
}

}  // namespace tarnwick::modules
