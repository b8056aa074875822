#pragma once
// Notices that the computer's network changed: an interface going up or down, an address or a route
// coming or going, read from the kernel's routing messages (rtnetlink). One change usually arrives as a
// burst of messages (the address, then its routes), so messages within `kSettle` of the first are
// reported once. The kernel sends nothing at subscription, so there is no initial report to skip. A
// receive queue that overflowed lost messages: that counts as a change too. Reports run on the given
// executor.
#include <asio/any_io_executor.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <functional>
#include <memory>
#include <string>

namespace tarnwick::platform {

class NetWatch : public std::enable_shared_from_this<NetWatch> {
 public:
  static constexpr double kSettle = 0.25;
  // Null, with `why` set, when the routing socket cannot be opened.
  static std::shared_ptr<NetWatch> make(asio::any_io_executor executor, std::function<void()> onChange,
                                        std::string* why = nullptr);
  ~NetWatch();
  void start();
  // Idempotent; no report runs after the stop has run on the executor.
  void stop();

 private:
  NetWatch(asio::any_io_executor executor, int fd, std::function<void()> onChange);
  void waitReadable();
  void drain();
  void settle();
  asio::posix::stream_descriptor socket_;
  asio::steady_timer settle_;
  std::function<void()> onChange_;
  bool pending_ = false;
  bool stopped_ = false;
};

}  // namespace tarnwick::platform
