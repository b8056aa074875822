#pragma once
// A network namespace of the test's own with only loopback up: the calling thread moves into it, and
// so does every process and thread it starts afterwards, so a test that reads the machine's listening
// sockets sees only those it made itself. Needs root (CI's user); the caller asserts the result.
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace tarnwick::test {

// Empty when the thread is now in its own namespace with loopback up, else why not.
inline std::string enterPrivateNetwork() {
  if (::unshare(CLONE_NEWNET) != 0) return std::string("a network namespace of its own: ") + std::strerror(errno);
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return std::string("a socket to bring loopback up: ") + std::strerror(errno);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  std::string why;
  if (::ioctl(s, SIOCGIFFLAGS, &request) != 0) {
    why = std::string("loopback's flags: ") + std::strerror(errno);
  } else {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
    if (::ioctl(s, SIOCSIFFLAGS, &request) != 0) why = std::string("loopback up: ") + std::strerror(errno);
  }
  ::close(s);
  return why;
}

}  // namespace tarnwick::test
