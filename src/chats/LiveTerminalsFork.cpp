// Whether one Claude transcript continues another: a copy starts with the other's records, ids and all.
#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "base/Files.hpp"
#include "base/UniqueFd.hpp"
#include "chats/LiveTerminals.hpp"
#include "platform/FileTree.hpp"

namespace tarnwick {

namespace {

constexpr int64_t kCopyHead = 2'097'152;
constexpr size_t kMaxIDs = 12;
constexpr size_t kIDLength = 36;
constexpr std::string_view kMarker = "\"uuid\":\"";

// A read-only mapping of a whole file; empty for an empty file, nothing when it cannot be mapped.
class Mapped {
 public:
  static std::optional<Mapped> open(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || S_ISDIR(st.st_mode)) return std::nullopt;
    Mapped m;
    if (st.st_size == 0) return m;
    void* p = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (p == MAP_FAILED) return std::nullopt;
    m.data_ = p;
    m.size_ = static_cast<size_t>(st.st_size);
    return m;
  }
  Mapped() = default;
  Mapped(Mapped&& o) noexcept : data_(o.data_), size_(o.size_) { o.data_ = nullptr; }
  Mapped& operator=(Mapped&&) = delete;
  ~Mapped() {
    if (data_) ::munmap(data_, size_);
  }
  bool contains(std::string_view needle) const {
    return data_ && ::memmem(data_, size_, needle.data(), needle.size()) != nullptr;
  }

 private:
  void* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace

bool LiveTerminals::isFork(const std::filesystem::path& copy, const std::filesystem::path& of) {
  const std::string head = platform::readAt(copy, 0, kCopyHead);
  std::vector<std::string_view> ids;
  size_t at = 0;
  while (ids.size() < kMaxIDs) {
    size_t found = head.find(kMarker, at);
    if (found == std::string::npos) break;
    size_t start = found + kMarker.size();
    if (start + kIDLength > head.size()) break;
    ids.push_back(std::string_view(head).substr(start, kIDLength));
    at = start + kIDLength;
  }
  if (ids.empty()) return false;
  // The other transcript may be hundreds of megabytes: search it in place rather than reading it in.
  auto other = Mapped::open(of);
  if (!other) return false;
  size_t shared = 0;
  for (auto id : ids)
    if (other->contains(id)) ++shared;
  return 2 * shared >= ids.size();
}

bool LiveTerminals::isFork(std::string_view of, std::string_view id, const std::filesystem::path& home) {
  const std::string copyName = std::string(id) + ".jsonl";
  const std::string ofName = std::string(of) + ".jsonl";
  // Ids become file names here: nothing that could leave the project folder.
  if (!files::safeName(copyName) || !files::safeName(ofName)) return false;
  const auto projects = home / ".claude" / "projects";
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(projects.c_str()), &::closedir);
  if (!dir) return false;
  while (struct dirent* e = ::readdir(dir.get())) {
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    const auto folder = projects / e->d_name;
    auto a = platform::attributesOf(folder / copyName, true);
    if (!a || !a->regular) continue;
    return isFork(folder / copyName, folder / ofName);
  }
  return false;
}

}  // namespace tarnwick
