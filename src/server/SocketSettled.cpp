#include "server/SocketSettled.hpp"

// The kernel's own tcp_info: the C library's copy stops before the byte counts read here.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

namespace tarnwick {

bool socketSettled(int fd, uint64_t bytesRead) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return false;
  // An older kernel's shorter answer lacks the counts: say no, and the caller lingers.
  if (size < offsetof(tcp_info, tcpi_notsent_bytes) + sizeof info.tcpi_notsent_bytes) return false;
  return info.tcpi_bytes_received == bytesRead && info.tcpi_unacked == 0 && info.tcpi_notsent_bytes == 0;
}

}  // namespace tarnwick
