#include "core/NoReplace.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tarnwick {

bool renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& ec) {
  ec.clear();
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  int err = errno;
  if (err != EINVAL && err != ENOSYS) {
    ec = std::error_code(err, std::generic_category());
    return false;
  }
  // A file system without RENAME_NOREPLACE: a hard link fails on an existing target, so it stands in
  // for files; folders cannot be linked and are refused rather than risk replacing one.
  struct stat st;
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

}  // namespace tarnwick
