#pragma once
// The screen for the phone: what it may do with it, asking for the permissions, the newest still of
// a display as JPEG, long-polled, the phone's input and the clipboard. Input, filling the clipboard
// and copying are the phone's alone: the master token, which every local agent holds, gets 401, so
// that no agent acts as the developer.
#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "api/RouteTable.hpp"

namespace tarnwick {

namespace remote {
class Screen;
class ScreenControl;
class MacClipboard;
}  // namespace remote

class ScreenRoutes {
 public:
  ScreenRoutes(std::shared_ptr<remote::Screen> screen, std::shared_ptr<remote::ScreenControl> control,
               std::shared_ptr<remote::MacClipboard> clipboard);

  void addTo(RouteTable& table);

  // A "display" of the query: the decimal text of an unsigned 32-bit number, a leading "+" accepted
  // and a leading "-" only for zero; none for anything else.
  static std::optional<uint32_t> displayNumber(std::string_view text);

 private:
  asio::awaitable<HTTPResponse> state(RouteCall call);
  asio::awaitable<HTTPResponse> access(RouteCall call);
  asio::awaitable<HTTPResponse> frame(RouteCall call);
  asio::awaitable<HTTPResponse> input(RouteCall call);
  asio::awaitable<HTTPResponse> clipboard(RouteCall call);
  asio::awaitable<HTTPResponse> fillClipboard(RouteCall call);
  asio::awaitable<HTTPResponse> copy(RouteCall call);

  std::shared_ptr<remote::Screen> screen_;
  std::shared_ptr<remote::ScreenControl> control_;
  std::shared_ptr<remote::MacClipboard> clipboard_;
};

}  // namespace tarnwick
