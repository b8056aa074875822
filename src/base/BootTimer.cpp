#include "base/BootTimer.hpp"

#include <sys/timerfd.h>

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <cmath>
#include <system_error>

namespace tarnwick {

namespace {

int bootTimerFd() {
  int fd = ::timerfd_create(CLOCK_BOOTTIME, TFD_NONBLOCK | TFD_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "timerfd_create");
  return fd;
}

}  // namespace

BootTimer::BootTimer(asio::any_io_executor executor) : fd_(executor, bootTimerFd()) {}

asio::awaitable<bool> BootTimer::wait(double seconds) {
  if (!(seconds > 0)) seconds = 1e-9;
  if (seconds > 1e9) seconds = 1e9;
  itimerspec when{};
  double whole = std::floor(seconds);
  when.it_value.tv_sec = static_cast<time_t>(whole);
  when.it_value.tv_nsec = static_cast<long>((seconds - whole) * 1e9);
  if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0) when.it_value.tv_nsec = 1;
  if (::timerfd_settime(fd_.native_handle(), 0, &when, nullptr) != 0)
    throw std::system_error(errno, std::generic_category(), "timerfd_settime");
  std::error_code ec;
  co_await fd_.async_wait(asio::posix::descriptor_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

void BootTimer::cancel() {
  std::error_code ignored;
  fd_.cancel(ignored);
}

}  // namespace tarnwick
