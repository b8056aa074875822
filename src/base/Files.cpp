#include "base/Files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "base/Crypto.hpp"
#include "base/FdIo.hpp"
#include "base/UniqueFd.hpp"

namespace tarnwick::files {

namespace {

[[noreturn]] void fail(const std::string& what, const fs::path& path, int error = errno) {
  throw std::system_error(error, std::generic_category(), what + " " + path.string());
}

void syncFolder(const fs::path& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) fail("could not open folder", folder);
  if (::fsync(fd.get()) != 0 && errno != EINVAL) fail("could not sync folder", folder);
}

}  // namespace

fs::path homeFolder() {
  const char* home = std::getenv("HOME");
  if (home && *home) return fs::path(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (found && found->pw_dir) return fs::path(found->pw_dir);
  return fs::path("/");
}

namespace {

// The home folder of the user called `name` in the password database.
std::optional<std::string> homeOfUser(const std::string& name) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  while (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (!found || !found->pw_dir || !*found->pw_dir) return std::nullopt;
  return std::string(found->pw_dir);
}

}  // namespace

std::string expandTilde(std::string_view path, const fs::path& home) {
  if (path.empty() || path[0] != '~') return std::string(path);
  size_t slash = path.find('/');
  std::string_view user = path.substr(1, slash == std::string_view::npos ? std::string_view::npos : slash - 1);
  std::string base;
  if (user.empty()) {
    base = home.string();
  } else if (auto found = homeOfUser(std::string(user))) {
    base = std::move(*found);
  } else {
    return std::string(path);
  }
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  if (slash == std::string_view::npos) return base;
  std::string_view rest = path.substr(slash);
  if (base == "/") return std::string(rest);
  return base + std::string(rest);
}

std::string expandTilde(std::string_view path) {
  if (path.empty() || path[0] != '~') return std::string(path);
  return expandTilde(path, homeFolder());
}

std::string standardize(std::string_view path) {
  if (path.empty()) return {};
  bool absolute = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!absolute) {
        parts.push_back(part);  // a relative path may climb above its start
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = absolute ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  if (out.empty()) out = ".";
  return out;
}

std::string tilde(std::string_view path, const fs::path& home) {
  std::string h = standardize(home.string());
  if (path == h) return "~";
  if (path.size() > h.size() && path.starts_with(h) && path[h.size()] == '/')
    return "~" + std::string(path.substr(h.size()));
  return std::string(path);
}

void writeAndSync(int fd, std::string_view bytes, const fs::path& path) {
  if (!fdio::writeAll(fd, bytes)) fail("could not write", path);
  if (::fsync(fd) != 0) fail("could not sync", path);
}

bool renameNoReplace(const fs::path& from, const fs::path& to, std::error_code& ec) {
  ec.clear();
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  int err = errno;
  if (err != EINVAL && err != ENOSYS) {
    ec = std::error_code(err, std::generic_category());
    return false;
  }
  // A file system without RENAME_NOREPLACE: a hard link fails on an existing target, so it stands in
  // for files; folders cannot be linked and are refused rather than risk replacing one.
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) {
    ec = std::error_code(errno, std::generic_category());
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    ec = std::error_code(err, std::generic_category());
    return false;
  }
  if (::link(from.c_str(), to.c_str()) != 0) {
    ec = std::error_code(errno, std::generic_category());
    return false;
  }
  ::unlink(from.c_str());
  return true;
}

namespace {

// The temporary name atomicWrite gives `name`: "." + name + "." + 12 lower-case hex digits + ".tmp".
// The digits come from the kernel: a short-lived hook that writes one file never starts the
// crypto library's generator for them.
std::string temporaryName(std::string_view name) {
  unsigned char random[6];
  size_t got = 0;
  while (got < sizeof random) {
    ssize_t n = ::getrandom(random + got, sizeof random - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  std::string digits = got == sizeof random ? std::string(reinterpret_cast<const char*>(random), sizeof random)
                                            : crypto::randomBytes(sizeof random);
  return "." + std::string(name) + "." + crypto::hex(digits) + ".tmp";
}

// The name whose temporary file `entry` is ("." + name + "." + 12 lower-case hex digits + ".tmp"),
// nothing for any other entry.
std::optional<std::string_view> temporaryOf(std::string_view entry) {
  constexpr std::string_view suffix = ".tmp";
  constexpr size_t digits = 12;
  constexpr size_t tail = 1 + digits + suffix.size();
  if (entry.size() < 1 + 1 + tail || entry[0] != '.' || !entry.ends_with(suffix)) return std::nullopt;
  if (entry[entry.size() - tail] != '.') return std::nullopt;
  auto hex = entry.substr(entry.size() - tail + 1, digits);
  bool lowerHex =
      std::all_of(hex.begin(), hex.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  if (!lowerHex) return std::nullopt;
  return entry.substr(1, entry.size() - 1 - tail);
}

}  // namespace

std::chrono::system_clock::time_point modificationClock() {
  timespec now{};
  if (::clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0) return std::chrono::system_clock::now();
  auto since = std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(since));
}

size_t removeLeftoverTemporaries(const fs::path& folder, std::string_view name,
                                 std::chrono::system_clock::time_point before) {
  return removeLeftoverTemporaries(
      folder, [name](std::string_view written) { return written == name; }, before);
}

size_t removeLeftoverTemporaries(const fs::path& folder, const std::function<bool(std::string_view)>& written,
                                 std::chrono::system_clock::time_point before) {
  int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dirFd < 0) return 0;
  DIR* dir = ::fdopendir(dirFd);
  if (!dir) {
    ::close(dirFd);
    return 0;
  }
  auto cutoff = std::chrono::duration_cast<std::chrono::nanoseconds>(before.time_since_epoch()).count();
  size_t removed = 0;
  while (dirent* e = ::readdir(dir)) {
    auto name = temporaryOf(e->d_name);
    if (!name || !written(*name)) continue;
    struct stat info {};
    if (::fstatat(dirFd, e->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) continue;
    int64_t modified = int64_t(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
    if (modified >= cutoff) continue;
    if (::unlinkat(dirFd, e->d_name, 0) == 0) ++removed;
  }
  ::closedir(dir);
  return removed;
}

AtomicFile::AtomicFile(const fs::path& path, mode_t mode, Sync sync)
    : path_(path), folder_(path.parent_path()), sync_(sync) {
  if (folder_.empty()) folder_ = ".";
  for (int attempt = 0; !fd_; ++attempt) {
    temporary_ = folder_ / temporaryName(path.filename().string());
    // The mode is given at creation, so the contents are never readable by others, not even briefly.
    fd_.reset(::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    if (!fd_ && (errno != EEXIST || attempt >= 8)) fail("could not create", temporary_);
  }
  // The umask can only have removed bits; restore exactly `mode` before any byte is written.
  if (::fchmod(fd_.get(), mode) != 0) {
    int error = errno;
    ::unlink(temporary_.c_str());
    fail("could not set the mode of", temporary_, error);
  }
}

AtomicFile::~AtomicFile() {
  if (!committed_) ::unlink(temporary_.c_str());
}

void AtomicFile::write(std::string_view piece) {
  if (!fdio::writeAll(fd_.get(), piece)) fail("could not write", temporary_);
  // Started now rather than at the sync: the disk writes this piece while the next one is made.
  if (sync_ == Sync::disk && !piece.empty())
    (void)::sync_file_range(fd_.get(), written_, static_cast<off_t>(piece.size()), SYNC_FILE_RANGE_WRITE);
  written_ += static_cast<off_t>(piece.size());
}

void AtomicFile::commit() {
  if (sync_ == Sync::disk && ::fsync(fd_.get()) != 0) fail("could not sync", temporary_);
  if (fd_.close() != 0) fail("could not close", temporary_);
  if (::rename(temporary_.c_str(), path_.c_str()) != 0) fail("could not replace", path_);
  committed_ = true;
  if (sync_ == Sync::disk) syncFolder(folder_);
}

void atomicWritePieces(const fs::path& path, const std::function<void(const PieceWriter&)>& produce, mode_t mode,
                       Sync sync) {
  AtomicFile file(path, mode, sync);
  produce([&](std::string_view piece) { file.write(piece); });
  file.commit();
}

void atomicWrite(const fs::path& path, std::string_view bytes, mode_t mode, Sync sync) {
  atomicWritePieces(
      path, [bytes](const PieceWriter& write) { write(bytes); }, mode, sync);
}

void append(const fs::path& path, std::string_view bytes, mode_t mode) {
  UniqueFd fd;
  for (int attempt = 0; !fd; ++attempt) {
    fd.reset(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (fd) {
      if (::fchmod(fd.get(), mode) != 0) fail("could not set the mode of", path);
      break;
    }
    if (errno != EEXIST) fail("could not create", path);
    fd.reset(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    if (!fd && (errno != ENOENT || attempt >= 8)) fail("could not open", path);
  }
  if (!bytes.empty()) {
    ssize_t n;
    do {
      n = ::write(fd.get(), bytes.data(), bytes.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) fail("could not append to", path);
    // A short append would leave a torn record behind; report it rather than patch it with a second write.
    if (static_cast<size_t>(n) != bytes.size()) fail("could not append all bytes to", path, ENOSPC);
  }
  if (::fsync(fd.get()) != 0) fail("could not sync", path);
  // The line is written and flushed: a failing close cannot take it back, so it is not a failure
  // of the append (reporting one would leave a logged event whose change was never made).
  fd.reset();
}

std::optional<std::string> read(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::nullopt;
    fail("could not open", path);
  }
  std::string out;
  struct stat info {};
  if (::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    out.reserve(static_cast<size_t>(info.st_size));
  }
  if (!fdio::readAll(fd.get(), out)) fail("could not read", path);
  return out;
}

void ensureFolder(const fs::path& path, mode_t mode) {
  if (path.empty()) return;
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    if (!S_ISDIR(info.st_mode)) fail("not a folder:", path, ENOTDIR);
    return;
  }
  if (errno != ENOENT) fail("could not inspect", path);
  fs::path parent = path.parent_path();
  if (!parent.empty() && parent != path) ensureFolder(parent, mode);
  if (::mkdir(path.c_str(), mode) != 0) {
    if (errno == EEXIST && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return;
    fail("could not create folder", path);
  }
  // Only the folder made here gets the exact mode; the umask could only have narrowed it.
  if (::chmod(path.c_str(), mode) != 0) fail("could not set the mode of", path);
}

bool safeName(std::string_view name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  for (char c : name) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace tarnwick::files
