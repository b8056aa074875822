#include "platform/Listeners.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "base/Files.hpp"
#include "base/UniqueFd.hpp"

namespace tarnwick::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kListenState = "0A";

std::vector<std::string_view> fieldsOf(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

std::vector<Listeners::Row> Listeners::rows(std::string_view table) {
  std::vector<Row> out;
  size_t at = 0;
  bool header = true;
  while (at < table.size()) {
    size_t end = table.find('\n', at);
    if (end == std::string_view::npos) end = table.size();
    std::string_view line = table.substr(at, end - at);
    at = end + 1;
    if (header) {
      header = false;
      continue;
    }
    // sl local rem st queues timer retransmits uid timeout inode …
    auto f = fieldsOf(line);
    if (f.size() < 10 || f[3] != kListenState) continue;
    const size_t colon = f[1].rfind(':');
    if (colon == std::string_view::npos) continue;
    Row row;
    std::string_view hexPort = f[1].substr(colon + 1);
    auto parsed = std::from_chars(hexPort.data(), hexPort.data() + hexPort.size(), row.port, 16);
    if (parsed.ec != std::errc() || parsed.ptr != hexPort.data() + hexPort.size()) continue;
    auto uidParsed = std::from_chars(f[7].data(), f[7].data() + f[7].size(), row.uid);
    auto inodeParsed = std::from_chars(f[9].data(), f[9].data() + f[9].size(), row.inode);
    if (uidParsed.ec != std::errc() || inodeParsed.ec != std::errc()) continue;
    row.address = addressText(f[1].substr(0, colon));
    if (row.address.empty()) continue;
    out.push_back(std::move(row));
  }
  return out;
}

std::string Listeners::addressText(std::string_view hex) {
  if (hex.size() != 8 && hex.size() != 32) return "";
  uint32_t words[4] = {};
  for (size_t i = 0; i * 8 < hex.size(); ++i) {
    auto r = std::from_chars(hex.data() + i * 8, hex.data() + i * 8 + 8, words[i], 16);
    if (r.ec != std::errc() || r.ptr != hex.data() + i * 8 + 8) return "";
  }
  // Each word is the kernel's 32 bits printed as a number: its bytes in memory are the address's.
  char text[INET6_ADDRSTRLEN] = {};
  if (hex.size() == 8) {
    if (words[0] == 0) return "*";
    in_addr a{};
    std::memcpy(&a.s_addr, &words[0], 4);
    return ::inet_ntop(AF_INET, &a, text, sizeof text) ? text : "";
  }
  if ((words[0] | words[1] | words[2] | words[3]) == 0) return "[::]";
  in6_addr a{};
  std::memcpy(a.s6_addr, words, 16);
  if (!::inet_ntop(AF_INET6, &a, text, sizeof text)) return "";
  return std::string("[") + text + "]";
}

std::vector<std::string> Listeners::listening(std::string_view table, uint16_t port, uid_t uid) {
  std::vector<std::string> inodes;
  for (const auto& row : rows(table))
    if (row.port == port && row.uid == uid) inodes.push_back(std::to_string(row.inode));
  return inodes;
}

namespace {

struct ProcDirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using ProcDir = std::unique_ptr<DIR, ProcDirCloser>;

// The inode of a descriptor's link text "socket:[12345]"; 0 for any other link.
uint64_t socketInode(std::string_view link) {
  constexpr std::string_view prefix = "socket:[";
  if (link.size() < prefix.size() + 2 || link.substr(0, prefix.size()) != prefix || link.back() != ']') return 0;
  uint64_t inode = 0;
  auto r = std::from_chars(link.data() + prefix.size(), link.data() + link.size() - 1, inode);
  return r.ec == std::errc() && r.ptr == link.data() + link.size() - 1 ? inode : 0;
}

std::string commandName(int procFd, const std::string& pid) {
  UniqueFd fd(::openat(procFd, (pid + "/comm").c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return "";
  char buffer[64];
  ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
  if (n <= 0) return "";
  std::string name(buffer, static_cast<size_t>(n));
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

// The one walk over the processes' descriptors: the processes of user `uid` in ascending pid (as
// lsof lists them), each descriptor that is a socket in `wanted` handed to `found` with the pid's
// text; `found` answers true once the walk may stop. A proc root that cannot be listed throws.
void walkSockets(const fs::path& proc, uid_t uid, const std::unordered_set<uint64_t>& wanted,
                 const std::function<bool(int procFd, const std::string& pid, uint64_t inode)>& found) {
  UniqueFd procFd(::open(proc.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!procFd) throw std::system_error(errno, std::generic_category(), proc.string());
  std::vector<std::pair<pid_t, std::string>> pids;
  {
    int listing = ::dup(procFd.get());
    ProcDir dir(listing >= 0 ? ::fdopendir(listing) : nullptr);
    if (!dir) {
      int error = errno;
      if (listing >= 0) ::close(listing);
      throw std::system_error(error, std::generic_category(), proc.string());
    }
    while (dirent* e = ::readdir(dir.get())) {
      pid_t pid = 0;
      const char* name = e->d_name;
      auto r = std::from_chars(name, name + std::strlen(name), pid);
      if (r.ec == std::errc() && *r.ptr == '\0') pids.emplace_back(pid, name);
    }
  }
  std::sort(pids.begin(), pids.end());
  char link[64];
  for (const auto& [pid, name] : pids) {
    struct stat info {};
    if (::fstatat(procFd.get(), name.c_str(), &info, 0) != 0 || info.st_uid != uid) continue;
    int fdDir = ::openat(procFd.get(), (name + "/fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fdDir < 0) continue;  // gone meanwhile, or not ours to read
    ProcDir fds(::fdopendir(fdDir));
    if (!fds) {
      ::close(fdDir);
      continue;
    }
    while (dirent* e = ::readdir(fds.get())) {
      if (e->d_name[0] == '.') continue;
      ssize_t n = ::readlinkat(fdDir, e->d_name, link, sizeof link);
      if (n <= 0) continue;
      uint64_t inode = socketInode(std::string_view(link, static_cast<size_t>(n)));
      if (inode == 0 || !wanted.contains(inode)) continue;
      if (found(procFd.get(), name, inode)) return;
    }
  }
}

}  // namespace

std::vector<Listeners::Socket> Listeners::scan(uid_t uid, const fs::path& proc) {
  std::vector<Row> mine;
  for (const char* table : {"net/tcp", "net/tcp6"}) {
    auto text = files::read(proc / table);
    if (!text) {
      if (std::string_view(table) == "net/tcp6") continue;
      throw std::system_error(ENOENT, std::generic_category(), (proc / table).string());
    }
    for (auto& row : rows(*text))
      if (row.uid == uid) mine.push_back(std::move(row));
  }
  if (mine.empty()) return {};

  // inode → the process name found for it (empty while none is).
  std::unordered_map<uint64_t, std::string> owners;
  std::unordered_set<uint64_t> wanted;
  for (const auto& row : mine) {
    owners.emplace(row.inode, "");
    wanted.insert(row.inode);
  }
  size_t left = owners.size();
  // The first holder of a socket names it; a process's name is read once.
  std::string namedPid, command;
  walkSockets(proc, uid, wanted, [&](int procFd, const std::string& pid, uint64_t inode) {
    std::string& owner = owners[inode];
    if (!owner.empty()) return false;
    if (pid != namedPid) {
      command = commandName(procFd, pid);
      namedPid = pid;
    }
    // A process whose name cannot be read still holds the socket.
    owner = command.empty() ? "?" : command;
    return --left == 0;
  });

  std::vector<Socket> out;
  for (auto& row : mine) {
    const std::string& process = owners[row.inode];
    if (!process.empty()) out.push_back(Socket{row.port, std::move(row.address), process});
  }
  return out;
}

std::optional<std::string> Listeners::startTime(std::string_view stat) {
  const size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::istringstream fields{std::string(stat.substr(close + 1))};
  std::string field;
  // Fields after the command name start at the third ("state"); the start time is the 22nd.
  for (int index = 3; fields >> field; ++index)
    if (index == 22) return field;
  return std::nullopt;
}

std::optional<Listeners::Holder> Listeners::holder(uint16_t port, uid_t uid, const fs::path& proc) {
  std::unordered_set<uint64_t> wanted;
  for (const char* table : {"net/tcp", "net/tcp6"}) {
    std::optional<std::string> text;
    try {
      text = files::read(proc / table);
    } catch (const std::exception&) {  // expected: a table the kernel does not have
    }
    if (!text) continue;
    for (const auto& row : rows(*text))
      if (row.port == port && row.uid == uid) wanted.insert(row.inode);
  }
  if (wanted.empty()) return std::nullopt;
  std::optional<Holder> held;
  try {
    walkSockets(proc, uid, wanted, [&](int procFd, const std::string& pid, uint64_t) {
      std::optional<std::string> stat;
      UniqueFd fd(::openat(procFd, (pid + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
      if (fd) {
        char buffer[1024];
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n > 0) stat.emplace(buffer, static_cast<size_t>(n));
      }
      // The process ended meanwhile: the walk goes on to the next holder.
      auto started = stat ? startTime(*stat) : std::nullopt;
      if (!started) return false;
      pid_t number = 0;
      std::from_chars(pid.data(), pid.data() + pid.size(), number);
      held = Holder{number, *started};
      return true;
    });
  } catch (const std::system_error&) {  // expected: no proc tree to read is no holder
  }
  return held;
}

}  // namespace tarnwick::platform
