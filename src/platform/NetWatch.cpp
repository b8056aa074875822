#include "platform/NetWatch.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <asio/post.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace tarnwick::platform {

namespace {

// Whether a batch of routing messages says something about the network's shape; replies and
// errors of the socket itself do not.
bool describesAChange(const char* data, size_t size) {
  auto length = static_cast<int>(size);
  for (auto* header = reinterpret_cast<const nlmsghdr*>(data); NLMSG_OK(header, length);
       header = NLMSG_NEXT(header, length)) {
    switch (header->nlmsg_type) {
      case RTM_NEWLINK:
      case RTM_DELLINK:
      case RTM_NEWADDR:
      case RTM_DELADDR:
      case RTM_NEWROUTE:
      case RTM_DELROUTE:
        return true;
      default:
        break;
    }
  }
  return false;
}

}  // namespace

std::shared_ptr<NetWatch> NetWatch::make(asio::any_io_executor executor, std::function<void()> onChange,
                                         std::string* why) {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) {
    if (why) *why = std::string("a routing socket: ") + std::strerror(errno);
    return nullptr;
  }
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (why) *why = std::string("listening for network changes: ") + std::strerror(errno);
    ::close(fd);
    return nullptr;
  }
  return std::shared_ptr<NetWatch>(new NetWatch(std::move(executor), fd, std::move(onChange)));
}

NetWatch::NetWatch(asio::any_io_executor executor, int fd, std::function<void()> onChange)
    : socket_(executor, fd), settle_(executor), onChange_(std::move(onChange)) {}

NetWatch::~NetWatch() = default;

void NetWatch::start() {
  auto self = shared_from_this();
  asio::post(socket_.get_executor(), [self] { self->waitReadable(); });
}

void NetWatch::stop() {
  auto self = shared_from_this();
  asio::post(socket_.get_executor(), [self] {
    if (self->stopped_) return;
    self->stopped_ = true;
    self->settle_.cancel();
    asio::error_code ignored;
    self->socket_.close(ignored);
  });
}

void NetWatch::waitReadable() {
  if (stopped_) return;
  std::weak_ptr<NetWatch> weak = weak_from_this();
  socket_.async_wait(asio::posix::stream_descriptor::wait_read, [weak](const asio::error_code& ec) {
    auto self = weak.lock();
    if (!self || ec || self->stopped_) return;
    self->drain();
    self->waitReadable();
  });
}

void NetWatch::drain() {
  std::array<char, 16384> buffer;
  bool changed = false;
  for (;;) {
    ssize_t got = ::recv(socket_.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (got > 0) {
      changed = changed || describesAChange(buffer.data(), static_cast<size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    // The kernel dropped messages it could not queue: whatever they said, the network changed.
    if (got < 0 && errno == ENOBUFS) {
      changed = true;
      continue;
    }
    break;
  }
  if (changed) settle();
}

void NetWatch::settle() {
  if (pending_) return;
  pending_ = true;
  settle_.expires_after(std::chrono::milliseconds(static_cast<int>(kSettle * 1000)));
  std::weak_ptr<NetWatch> weak = weak_from_this();
  settle_.async_wait([weak](const asio::error_code& ec) {
    auto self = weak.lock();
    if (!self) return;
    self->pending_ = false;
    if (ec || self->stopped_) return;
    if (self->onChange_) self->onChange_();
  });
}

}  // namespace tarnwick::platform
