#include "platform/Listeners.hpp"

#include <sys/stat.h>

#include <cctype>
#include <charconv>
#include <sstream>
#include <system_error>

#include "base/Files.hpp"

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

std::vector<std::string> Listeners::listening(std::string_view table, uint16_t port, uid_t uid) {
  std::vector<std::string> inodes;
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
    std::string_view hexPort = f[1].substr(colon + 1);
    unsigned value = 0;
    auto parsed = std::from_chars(hexPort.data(), hexPort.data() + hexPort.size(), value, 16);
    if (parsed.ec != std::errc() || parsed.ptr != hexPort.data() + hexPort.size() || value != port) continue;
    unsigned long owner = 0;
    auto ownerParsed = std::from_chars(f[7].data(), f[7].data() + f[7].size(), owner);
    if (ownerParsed.ec != std::errc() || owner != uid) continue;
    inodes.emplace_back(f[9]);
  }
  return inodes;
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
  std::vector<std::string> sockets;
  for (const char* table : {"net/tcp", "net/tcp6"}) {
    std::optional<std::string> text;
    try {
      text = files::read(proc / table);
    } catch (const std::exception&) {  // expected: a table the kernel does not have
    }
    if (!text) continue;
    for (auto& inode : listening(*text, port, uid)) sockets.push_back("socket:[" + inode + "]");
  }
  if (sockets.empty()) return std::nullopt;
  std::error_code ec;
  for (fs::directory_iterator it(proc, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    struct stat info {};
    if (::stat(it->path().c_str(), &info) != 0 || info.st_uid != uid) continue;
    std::error_code fdError;
    for (fs::directory_iterator fd(it->path() / "fd", fdError), fdEnd; !fdError && fd != fdEnd; fd.increment(fdError)) {
      std::error_code linkError;
      const std::string target = fs::read_symlink(fd->path(), linkError).string();
      if (linkError) continue;
      bool match = false;
      for (const auto& s : sockets) match = match || target == s;
      if (!match) continue;
      std::optional<std::string> stat;
      try {
        stat = files::read(it->path() / "stat");
      } catch (const std::exception&) {  // expected: the process ended meanwhile
      }
      auto started = stat ? startTime(*stat) : std::nullopt;
      if (!started) break;
      pid_t pid = 0;
      std::from_chars(name.data(), name.data() + name.size(), pid);
      return Holder{pid, *started};
    }
  }
  return std::nullopt;
}

}  // namespace tarnwick::platform
