#include "platform/FileTree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <vector>

#include "base/UniqueFd.hpp"

namespace tarnwick::platform {

namespace {

Date fromTimestamp(const struct statx_timestamp& t) {
  return Date::fromMicros(static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000);
}

FileAttributes fromStatx(const struct statx& st) {
  FileAttributes a;
  auto type = st.stx_mode & S_IFMT;
  a.regular = type == S_IFREG;
  a.directory = type == S_IFDIR;
  a.symlink = type == S_IFLNK;
  if (st.stx_mask & STATX_SIZE) a.size = static_cast<int64_t>(st.stx_size);
  if (st.stx_mask & STATX_MTIME) a.modifiedAt = fromTimestamp(st.stx_mtime);
  if (st.stx_mask & STATX_BTIME) a.createdAt = fromTimestamp(st.stx_btime);
  if (st.stx_mask & STATX_INO) a.inode = st.stx_ino;
  return a;
}

constexpr unsigned kMask = STATX_TYPE | STATX_SIZE | STATX_MTIME | STATX_BTIME | STATX_INO;

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

Dir openFolder(int parent, const char* name) {
  int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return nullptr;
  }
  return Dir(d);
}

}  // namespace

std::optional<FileAttributes> attributesOf(const fs::path& path, bool followLinks) {
  struct statx st {};
  if (::statx(AT_FDCWD, path.c_str(), followLinks ? 0 : AT_SYMLINK_NOFOLLOW, kMask, &st) != 0) return std::nullopt;
  return fromStatx(st);
}

void walkTree(const fs::path& root, const std::function<bool(const std::string& path)>& wanted,
              const std::function<void(const std::string& path, const std::optional<FileAttributes>&)>& visit) {
  // The root itself may be reached through links (only what lies inside it is never followed).
  int rootFd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rootFd < 0) return;
  DIR* rootDir = ::fdopendir(rootFd);
  if (!rootDir) {
    ::close(rootFd);
    return;
  }
  struct Level {
    Dir dir;
    std::string path;
  };
  std::vector<Level> stack;
  stack.push_back(Level{Dir(rootDir), root.string()});
  while (!stack.empty()) {
    Level& level = stack.back();
    errno = 0;
    struct dirent* e = ::readdir(level.dir.get());
    if (!e) {
      stack.pop_back();
      continue;
    }
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    std::string path = level.path;
    if (path.empty() || path.back() != '/') path += '/';
    path += name;
    int fd = ::dirfd(level.dir.get());
    bool isFolder = e->d_type == DT_DIR;
    bool known = e->d_type != DT_UNKNOWN;
    if (wanted(path)) {
      struct statx st {};
      if (::statx(fd, e->d_name, AT_SYMLINK_NOFOLLOW, kMask, &st) == 0) {
        FileAttributes a = fromStatx(st);
        isFolder = a.directory;
        known = true;
        visit(path, a);
      } else {
        visit(path, std::nullopt);
      }
    }
    if (!known) {
      struct statx st {};
      if (::statx(fd, e->d_name, AT_SYMLINK_NOFOLLOW, STATX_TYPE, &st) == 0) isFolder = S_ISDIR(st.stx_mode);
    }
    if (!isFolder) continue;
    Dir child = openFolder(fd, e->d_name);
    if (!child) continue;  // unreadable, gone or replaced by a link meanwhile: passed over
    stack.push_back(Level{std::move(child), std::move(path)});
  }
}

std::optional<fs::path> resolvedPath(const fs::path& path) {
  std::unique_ptr<char, decltype(&std::free)> r(::realpath(path.c_str(), nullptr), &std::free);
  if (!r) return std::nullopt;
  return fs::path(r.get());
}

bool isExecutableFile(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

namespace {

// Up to `want` bytes at `from` of an open file; what was read before an error or the end.
std::string readFrom(int fd, int64_t from, int64_t want) {
  std::string out(static_cast<size_t>(want), '\0');
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(from) + static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

}  // namespace

std::string readAt(const fs::path& path, int64_t from, int64_t max) {
  if (from < 0 || max <= 0) return {};
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return {};
  // Never reserve more than the file can give: callers pass generous maxima.
  int64_t want = max;
  if (S_ISREG(st.st_mode)) {
    if (from >= st.st_size) return {};
    want = std::min<int64_t>(max, st.st_size - from);
  }
  return readFrom(fd.get(), from, want);
}

Tail readTail(const fs::path& path, int64_t most) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  Tail tail;
  tail.from = st.st_size > most ? st.st_size - most : 0;
  tail.data = readFrom(fd.get(), tail.from, st.st_size - tail.from);
  return tail;
}

}  // namespace tarnwick::platform
