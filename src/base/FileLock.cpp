#include "base/FileLock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <system_error>

namespace tarnwick::files {

ExclusiveLock::ExclusiveLock(UniqueFd fd, const std::filesystem::path& path) : fd_(std::move(fd)) {
  if (!fd_) throw std::system_error(errno, std::generic_category(), path.string());
  int locked;
  do locked = ::flock(fd_.get(), LOCK_EX);
  while (locked != 0 && errno == EINTR);
  if (locked != 0) throw std::system_error(errno, std::generic_category(), path.string());
}

ExclusiveLock ExclusiveLock::onFile(const std::filesystem::path& path) {
  return ExclusiveLock(UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600)), path);
}

std::optional<ExclusiveLock> ExclusiveLock::tryOnFile(const std::filesystem::path& path) noexcept {
  try {
    return onFile(path);
  } catch (...) {  // expected: no folder, a link planted as the lock file, or a failed lock
    return std::nullopt;
  }
}

ExclusiveLock ExclusiveLock::onFolder(const std::filesystem::path& folder) {
  return ExclusiveLock(UniqueFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), folder);
}

}  // namespace tarnwick::files
