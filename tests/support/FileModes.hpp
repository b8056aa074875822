#pragma once
// The permission bits of a file as the tests check them (0600, 0700): of the path itself, a
// symbolic link not followed, and 0 when there is nothing there.
#include <sys/stat.h>

#include <filesystem>

namespace tarnwick::test {

inline mode_t modeOf(const std::filesystem::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace tarnwick::test
