#pragma once
// The file system as the transcript readers need it: a recursive enumeration that fetches each item's
// type, link flag, size, modification and birth times in one call, symbolic-link resolution, the
// execute-permission test and reads from a byte offset.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/Date.hpp"

namespace tarnwick::platform {

namespace fs = std::filesystem;

struct FileAttributes {
  bool regular = false;
  bool directory = false;
  bool symlink = false;
  int64_t size = 0;
  std::optional<Date> modifiedAt;
  // Birth time; nothing where the file system does not record one (callers that need a creation
  // time then fall back to the modification time themselves).
  std::optional<Date> createdAt;
  // The file's identity on its device: a file replaced under the same name gets another one.
  uint64_t inode = 0;
  // The last change of the item's contents or attributes (its ctime): no caller can set it back.
  std::optional<Date> changedAt;
  bool operator==(const FileAttributes&) const = default;
};

// The item's own attributes (a symbolic link is described, not followed, unless `followLinks`).
std::optional<FileAttributes> attributesOf(const fs::path& path, bool followLinks = false);

// Enumerates `root` depth first, hidden items included, each item before the items inside it, in
// the order the folders list them. `wanted(path)` picks the items whose attributes are fetched and
// handed to `visit` (nothing when they cannot be read). Linked folders are never entered; a folder
// that cannot be read is passed over; a root that cannot be read yields nothing.
void walkTree(const fs::path& root, const std::function<bool(const std::string& path)>& wanted,
              const std::function<void(const std::string& path, const std::optional<FileAttributes>&)>& visit);

// walkTree's enumeration kept between walks: a later walk lists again only the folders whose
// identity or change time moved (or that changed too shortly before they were listed for their time
// to tell), keeps what the others held, and reads the attributes of every wanted item again, so it
// visits exactly what a fresh walkTree would, in the same order. Not thread-safe; one owner.
class KeptTree {
 public:
  using Wanted = std::function<bool(const std::string& path)>;
  using Visit = std::function<void(const std::string& path, const std::optional<FileAttributes>&)>;
  // A folder whose change time lies less than `settle` before it was listed is listed again next
  // time: the coarse clocks of some file systems leave the time unchanged by a change that follows
  // within their step.
  KeptTree(fs::path root, Wanted wanted, std::chrono::microseconds settle = std::chrono::seconds(2));
  ~KeptTree();
  KeptTree(const KeptTree&) = delete;
  KeptTree& operator=(const KeptTree&) = delete;

  void walk(const Visit& visit);
  // Counts the walks that found the tree's listings or a wanted item's attributes changed (a root
  // that cannot be opened counts as changed when it held anything).
  uint64_t changes() const { return changes_; }

  struct Folder;

 private:
  const fs::path root_;
  const Wanted wanted_;
  const int64_t settleMicros_;
  std::unique_ptr<Folder> top_;
  uint64_t changes_ = 0;
};

// Every symbolic link in the path resolved; nothing when the path does not exist.
std::optional<fs::path> resolvedPath(const fs::path& path);

// A file (not a folder) the current user may run.
bool isExecutableFile(const fs::path& path);

// At most `max` bytes from offset `from`; empty when the file cannot be opened or read there.
std::string readAt(const fs::path& path, int64_t from, int64_t max);
// The same into `bytes`, storage that is not cleared first (a big read spends about as long clearing
// its buffer as reading into it) and is kept when it is large enough: readers of many files reuse one
// buffer rather than map and fault in fresh pages for each file.
struct FileBytes {
  std::unique_ptr<char[]> data;
  size_t size = 0;
  size_t capacity = 0;
  std::string_view view() const { return {data.get(), size}; }
};
void readBytesAt(const fs::path& path, int64_t from, int64_t max, FileBytes& bytes);
// Adds to the end of `bytes` at most `max` bytes from `from` (the storage grows, keeping what is
// there); how many were added.
size_t appendBytesAt(const fs::path& path, int64_t from, int64_t max, FileBytes& bytes);
// The last `most` bytes of a file (all of it when it is shorter) and the offset they start at; empty
// when it cannot be read.
struct Tail {
  std::string data;
  int64_t from = 0;
};
Tail readTail(const fs::path& path, int64_t most);

}  // namespace tarnwick::platform
