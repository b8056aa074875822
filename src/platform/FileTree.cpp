#include "platform/FileTree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <map>
#include <memory>
#include <string_view>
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
  if (st.stx_mask & STATX_CTIME) a.changedAt = fromTimestamp(st.stx_ctime);
  return a;
}

constexpr unsigned kMask = STATX_TYPE | STATX_SIZE | STATX_MTIME | STATX_BTIME | STATX_INO | STATX_CTIME;

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

// The folder listing of an open folder, which it then owns (closed on failure).
Dir listingOf(int fd) {
  if (fd < 0) return nullptr;
  DIR* d = ::fdopendir(fd);
  if (!d) ::close(fd);
  return Dir(d);
}

Dir openFolder(int parent, const char* name) {
  return listingOf(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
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

// --- the kept tree ----------------------------------------------------------------------------------

struct KeptTree::Folder {
  struct Entry {
    std::string path;
    size_t nameAt = 0;  // where the name starts in `path`
    bool wanted = false;
    bool folder = false;  // the type the listing found (a wanted item's own attributes decide for it)
    std::optional<FileAttributes> attributes;
    std::unique_ptr<Folder> child;
    const char* name() const { return path.c_str() + nameAt; }
  };
  uint64_t inode = 0;
  int64_t changedMicros = 0;
  // Listed long enough after its last change that an unchanged change time means unchanged names.
  bool trusted = false;
  std::vector<Entry> entries;
};

namespace {

int64_t microsOf(const struct statx_timestamp& t) {
  return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

int64_t realMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Lists the open folder `fd` at `path` again into `folder`, keeping the subtrees of names it still
// holds; true when its names or their types changed.
bool relist(KeptTree::Folder& folder, int fd, const std::string& path, const KeptTree::Wanted& wanted) {
  using Entry = KeptTree::Folder::Entry;
  Dir dir = listingOf(::dup(fd));
  if (!dir) return false;
  std::vector<Entry> fresh;
  std::string prefix = path;
  if (prefix.empty() || prefix.back() != '/') prefix += '/';
  while (struct dirent* e = ::readdir(dir.get())) {
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    Entry entry;
    entry.path = prefix;
    entry.path += name;
    entry.nameAt = prefix.size();
    entry.wanted = wanted(entry.path);
    entry.folder = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN && !entry.wanted) {
      struct statx st {};
      if (::statx(fd, e->d_name, AT_SYMLINK_NOFOLLOW, STATX_TYPE, &st) == 0) entry.folder = S_ISDIR(st.stx_mode);
    }
    if (!entry.wanted && !entry.folder) continue;
    fresh.push_back(std::move(entry));
  }
  bool changed = fresh.size() != folder.entries.size();
  for (size_t i = 0; !changed && i < fresh.size(); ++i)
    changed = fresh[i].path != folder.entries[i].path || fresh[i].wanted != folder.entries[i].wanted ||
              fresh[i].folder != folder.entries[i].folder;
  // The same names keep their entries as they are: their owners may hold on to them.
  if (!changed) return false;
  std::map<std::string_view, Entry*> old;
  for (auto& e : folder.entries) old.emplace(std::string_view(e.name()), &e);
  for (auto& entry : fresh) {
    if (auto it = old.find(std::string_view(entry.name())); it != old.end()) {
      entry.attributes = std::move(it->second->attributes);
      entry.child = std::move(it->second->child);
    }
  }
  folder.entries = std::move(fresh);
  return true;
}

// Walks the open folder `fd` at `path` as walkTree does, from what `folder` kept; true when anything
// visited or kept changed.
bool walkKept(KeptTree::Folder& folder, int fd, const std::string& path, const KeptTree::Wanted& wanted,
              const KeptTree::Visit& visit, int64_t settleMicros) {
  bool changed = false;
  struct statx self {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_CTIME, &self) != 0) return false;
  const int64_t changedMicros = microsOf(self.stx_ctime);
  if (!folder.trusted || self.stx_ino != folder.inode || changedMicros != folder.changedMicros) {
    const int64_t listedAt = realMicros();
    changed = relist(folder, fd, path, wanted);
    folder.inode = self.stx_ino;
    folder.changedMicros = changedMicros;
    folder.trusted = changedMicros < listedAt - settleMicros;
  }
  for (auto& entry : folder.entries) {
    bool isFolder = entry.folder;
    if (entry.wanted) {
      std::optional<FileAttributes> a;
      struct statx st {};
      if (::statx(fd, entry.name(), AT_SYMLINK_NOFOLLOW, kMask, &st) == 0) a = fromStatx(st);
      if (a != entry.attributes) {
        changed = true;
        entry.attributes = a;
      }
      visit(entry.path, entry.attributes);
      if (a) isFolder = a->directory;
    }
    if (!isFolder) {
      if (entry.child) changed = true;
      entry.child.reset();
      continue;
    }
    UniqueFd child(::openat(fd, entry.name(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!child) {
      // Unreadable, gone or replaced by a link meanwhile: passed over, as a fresh walk does.
      if (entry.child) changed = true;
      entry.child.reset();
      continue;
    }
    if (!entry.child) {
      entry.child = std::make_unique<KeptTree::Folder>();
      changed = true;
    }
    if (walkKept(*entry.child, child.get(), entry.path, wanted, visit, settleMicros)) changed = true;
  }
  return changed;
}

}  // namespace

KeptTree::KeptTree(fs::path root, Wanted wanted, std::chrono::microseconds settle)
    : root_(std::move(root)), wanted_(std::move(wanted)), settleMicros_(settle.count()) {}

KeptTree::~KeptTree() = default;

void KeptTree::walk(const Visit& visit) {
  // The root itself may be reached through links (only what lies inside it is never followed).
  UniqueFd fd(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    if (top_) ++changes_;
    top_.reset();
    return;
  }
  bool changed = false;
  if (!top_) {
    top_ = std::make_unique<Folder>();
    changed = true;
  }
  if (walkKept(*top_, fd.get(), root_.string(), wanted_, visit, settleMicros_)) changed = true;
  if (changed) ++changes_;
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

// Fills `out` with up to `want` bytes at `from` of an open file; the count read before an error or
// the end.
size_t readInto(int fd, int64_t from, char* out, size_t want) {
  size_t got = 0;
  while (got < want) {
    ssize_t n = ::pread(fd, out + got, want - got, static_cast<off_t>(from) + static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

std::string readFrom(int fd, int64_t from, int64_t want) {
  std::string out(static_cast<size_t>(want), '\0');
  out.resize(readInto(fd, from, out.data(), out.size()));
  return out;
}

// The file opened for a read of at most `max` bytes at `from`, and how many it can give (never more
// than the file holds: callers pass generous maxima); no descriptor when there is nothing to read.
struct OpenedRead {
  UniqueFd fd;
  int64_t want = 0;
};
OpenedRead openForRead(const fs::path& path, int64_t from, int64_t max) {
  OpenedRead opened;
  if (from < 0 || max <= 0) return opened;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return opened;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return opened;
  int64_t want = max;
  if (S_ISREG(st.st_mode)) {
    if (from >= st.st_size) return opened;
    want = std::min<int64_t>(max, st.st_size - from);
  }
  opened.fd = std::move(fd);
  opened.want = want;
  return opened;
}

}  // namespace

std::string readAt(const fs::path& path, int64_t from, int64_t max) {
  OpenedRead opened = openForRead(path, from, max);
  if (!opened.fd) return {};
  return readFrom(opened.fd.get(), from, opened.want);
}

size_t appendBytesAt(const fs::path& path, int64_t from, int64_t max, FileBytes& bytes) {
  OpenedRead opened = openForRead(path, from, max);
  if (!opened.fd || opened.want <= 0) return 0;
  const size_t need = bytes.size + static_cast<size_t>(opened.want);
  if (bytes.capacity < need) {
    const size_t capacity = std::max(need, 2 * bytes.capacity);
    std::unique_ptr<char[]> grown(new char[capacity]);
    if (bytes.size > 0) std::memcpy(grown.get(), bytes.data.get(), bytes.size);
    bytes.data = std::move(grown);
    bytes.capacity = capacity;
  }
  const size_t got = readInto(opened.fd.get(), from, bytes.data.get() + bytes.size, static_cast<size_t>(opened.want));
  bytes.size += got;
  return got;
}

void readBytesAt(const fs::path& path, int64_t from, int64_t max, FileBytes& bytes) {
  bytes.size = 0;
  appendBytesAt(path, from, max, bytes);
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
