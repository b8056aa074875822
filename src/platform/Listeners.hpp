#pragma once
// Who listens on a TCP port: read from the kernel's socket tables (/proc/net/tcp and tcp6) and the
// processes' open descriptors, never from a file a process could write for another to trust.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::platform {

class Listeners {
 public:
  struct Holder {
    pid_t pid = 0;
    // Field 22 of /proc/<pid>/stat: with the pid, names the process even once its pid is reused.
    std::string startTime;
  };

  // The process of user `uid` holding a socket that listens on TCP `port` (any address); nothing
  // when there is none. `proc`: where the proc file system is mounted.
  static std::optional<Holder> holder(uint16_t port, uid_t uid, const std::filesystem::path& proc = "/proc");

  // The inodes of the sockets of user `uid` listening on `port` in one socket table's text.
  static std::vector<std::string> listening(std::string_view table, uint16_t port, uid_t uid);
  // The start time of a process, from its stat text; nothing when the text cannot be read.
  static std::optional<std::string> startTime(std::string_view stat);
};

}  // namespace tarnwick::platform
