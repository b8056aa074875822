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

  // One LISTEN row of a socket table (/proc/net/tcp or tcp6).
  struct Row {
    uint16_t port = 0;
    std::string address;  // as lsof writes it: see addressText
    uid_t uid = 0;
    uint64_t inode = 0;
    bool operator==(const Row&) const = default;
  };
  // A listening socket of the user and the command name of a process of theirs that holds it.
  struct Socket {
    uint16_t port = 0;
    std::string address;
    std::string process;  // /proc/<pid>/comm, as lsof's command field shows it
    bool operator==(const Socket&) const = default;
  };

  // Every TCP socket of user `uid` in the LISTEN state, IPv4 then IPv6 in table order, each with
  // the name of the lowest-numbered process of that user holding it; a socket none of their
  // processes holds is left out. A socket table that cannot be read throws std::system_error (a
  // kernel without IPv6 has no tcp6 table: that is no IPv6 socket, not a failure). Reads only
  // until every socket has its process.
  static std::vector<Socket> scan(uid_t uid, const std::filesystem::path& proc = "/proc");

  // The LISTEN rows of one socket table's text; rows that do not read are skipped.
  static std::vector<Row> rows(std::string_view table);
  // A table's hexadecimal address (8 digits for IPv4, 32 for IPv6, each 32-bit word in the
  // kernel's byte order) as lsof writes it: "127.0.0.1", "*" for any IPv4 address, "[::1]"
  // bracketed and compressed, "[::]" for any IPv6 address; empty when it does not read.
  static std::string addressText(std::string_view hex);

  // The inodes of the sockets of user `uid` listening on `port` in one socket table's text.
  static std::vector<std::string> listening(std::string_view table, uint16_t port, uid_t uid);
  // The start time of a process, from its stat text; nothing when the text cannot be read.
  static std::optional<std::string> startTime(std::string_view stat);
};

}  // namespace tarnwick::platform
