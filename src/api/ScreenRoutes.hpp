#pragma once
// The screen for the phone: what it may do with it, asking for the permissions, and the newest still
// of a display as JPEG, long-polled.
#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "api/RouteTable.hpp"

namespace tarnwick {

namespace remote {
class Screen;
}

class ScreenRoutes {
 public:
  explicit ScreenRoutes(std::shared_ptr<remote::Screen> screen);

  void addTo(RouteTable& table);

  // A "display" of the query: the decimal text of an unsigned 32-bit number, a leading "+" accepted
  // and a leading "-" only for zero; none for anything else.
  static std::optional<uint32_t> displayNumber(std::string_view text);

 private:
  asio::awaitable<HTTPResponse> state(RouteCall call);
  asio::awaitable<HTTPResponse> access(RouteCall call);
  asio::awaitable<HTTPResponse> frame(RouteCall call);

  std::shared_ptr<remote::Screen> screen_;
};

}  // namespace tarnwick
