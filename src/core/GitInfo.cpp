#include "core/GitInfo.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <filesystem>

#include "base/Files.hpp"
#include "base/Text.hpp"
#include "base/UniqueFd.hpp"

namespace tarnwick {

namespace {

constexpr int kFoldersExamined = 12;

constexpr off_t kLargestFile = 64 * 1024;

// A small regular file's UTF-8 text. Anything else (a FIFO would hang the reader, a device or a huge
// file would hold it) gives nothing.
std::optional<std::string> readText(const std::filesystem::path& file) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > kLargestFile) return std::nullopt;
  std::string bytes;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
    if (bytes.size() > static_cast<size_t>(kLargestFile)) return std::nullopt;
  }
  if (!text::isValidUtf8(bytes)) return std::nullopt;
  return bytes;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string absolute(std::string_view at) {
  if (at.starts_with('/')) return files::standardize(at);
  std::error_code ec;
  auto here = std::filesystem::current_path(ec);
  return files::standardize((here / std::string(at)).string());
}

// The git folder named by a worktree's or submodule's ".git" file.
std::optional<std::string> gitFolderOf(const std::string& dotGit, const std::string& holder) {
  auto content = readText(dotGit);
  if (!content) return std::nullopt;
  std::string_view rest = *content;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.starts_with("gitdir:")) continue;
    std::string path(trimBlanks(line.substr(7)));
    if (path.starts_with('/')) return files::standardize(path);
    return files::standardize(holder + "/" + path);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> GitInfo::branch(std::string_view at) {
  std::string folder = absolute(at);
  std::optional<std::string> gitFolder;
  for (int i = 0; i < kFoldersExamined; ++i) {
    std::string dotGit = folder == "/" ? "/.git" : folder + "/.git";
    struct stat st {};
    if (::stat(dotGit.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode))
        gitFolder = dotGit;
      else
        gitFolder = gitFolderOf(dotGit, folder);
      if (!gitFolder) return std::nullopt;
      break;
    }
    std::string parent = std::filesystem::path(folder).parent_path().string();
    if (parent.empty() || parent == folder) return std::nullopt;
    folder = parent;
  }
  if (!gitFolder) return std::nullopt;
  auto head = readText(*gitFolder + "/HEAD");
  if (!head) return std::nullopt;
  std::string trimmed = text::trimWhitespaceAndNewlines(*head);
  constexpr std::string_view kBranch = "ref: refs/heads/";
  if (trimmed.starts_with(kBranch)) return trimmed.substr(kBranch.size());
  if (text::graphemeCount(trimmed) < 7) return std::nullopt;
  return "detached " + text::prefix(trimmed, 7);
}

}  // namespace tarnwick
