// Whether one Claude transcript continues another (a copy starts with the other's records, ids and
// all), and a live terminal's chat followed into its copy.
#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "accounts/Accounts.hpp"
#include "base/Files.hpp"
#include "base/UniqueFd.hpp"
#include "chats/LiveTerminals.hpp"
#include "chats/MovedChats.hpp"
#include "platform/FileTree.hpp"

namespace tarnwick {

namespace {

constexpr int64_t kCopyHead = 2'097'152;
constexpr size_t kMaxIDs = 12;
constexpr size_t kIDLength = 36;
constexpr std::string_view kMarker = "\"uuid\":\"";

// Finds which of a few 36-byte ids occur in a stream, in one pass that looks at every 29th position
// only: any occurrence of an id covers exactly one such position with one of its 8-byte pieces, so a
// table of every id's pieces (by their offset in the id) names the few places worth comparing. A
// bitmap of the pieces' hashes turns nearly every look away before the table is asked.
class IDSearch {
 public:
  static constexpr size_t kPiece = 8;
  static constexpr size_t kStride = kIDLength - kPiece + 1;

  explicit IDSearch(const std::vector<std::string_view>& ids) {
    for (auto id : ids)
      if (std::find(distinct_.begin(), distinct_.end(), id) == distinct_.end()) distinct_.push_back(id);
    found_.assign(distinct_.size(), false);
    for (size_t k = 0; k < distinct_.size(); ++k)
      for (size_t o = 0; o + kPiece <= kIDLength; ++o) {
        uint64_t piece = load(distinct_[k].data() + o);
        bits_[slot(piece) / 64] |= uint64_t{1} << (slot(piece) % 64);
        pieces_.emplace(piece, std::pair<uint32_t, uint32_t>(static_cast<uint32_t>(k), static_cast<uint32_t>(o)));
      }
  }

  // Looks through `bytes`, which start at `base` in the stream; occurrences that do not lie wholly
  // inside are left to the neighbouring window.
  void scan(const char* bytes, size_t size, uint64_t base) {
    if (size < kIDLength) return;
    uint64_t p = (base + kStride - 1) / kStride * kStride;
    for (; p - base + kPiece <= size; p += kStride) {
      const char* at = bytes + (p - base);
      uint64_t piece = load(at);
      size_t s = slot(piece);
      if (!(bits_[s / 64] >> (s % 64) & 1)) continue;
      auto [from, to] = pieces_.equal_range(piece);
      for (; from != to; ++from) {
        auto [k, o] = from->second;
        if (found_[k] || p - base < o || p - base - o + kIDLength > size) continue;
        if (std::memcmp(at - o, distinct_[k].data(), kIDLength) == 0) {
          found_[k] = true;
          ++foundCount_;
        }
      }
    }
  }
  bool allFound() const { return foundCount_ == distinct_.size(); }
  bool found(std::string_view id) const {
    auto it = std::find(distinct_.begin(), distinct_.end(), id);
    return found_[static_cast<size_t>(it - distinct_.begin())];
  }

 private:
  static uint64_t load(const char* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  static size_t slot(uint64_t piece) { return static_cast<size_t>((piece * 0x9E3779B97F4A7C15ULL) >> 48); }

  std::vector<std::string_view> distinct_;
  std::vector<bool> found_;
  size_t foundCount_ = 0;
  std::array<uint64_t, 1024> bits_{};
  std::unordered_multimap<uint64_t, std::pair<uint32_t, uint32_t>> pieces_;
};

// How many of `ids` (repeats counted each time) occur in the file; at most `enough` is counted
// before the reading stops. Nothing when the file cannot be read.
std::optional<size_t> occurring(const std::filesystem::path& path, const std::vector<std::string_view>& ids,
                                size_t enough) {
  auto opened = platform::openRegular(path);
  if (!opened) return std::nullopt;
  const UniqueFd fd = std::move(opened->fd);
  IDSearch search(ids);
  auto count = [&] {
    size_t n = 0;
    for (auto id : ids) n += search.found(id) ? 1 : 0;
    return n;
  };
  constexpr size_t kWindow = 1 << 20;
  constexpr size_t kCarry = kIDLength - 1;
  std::vector<char> buffer(kWindow + kCarry);
  size_t kept = 0;    // bytes carried over from the window before
  uint64_t base = 0;  // where the buffer starts in the file
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer.data() + kept, kWindow);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    size_t size = kept + static_cast<size_t>(n);
    search.scan(buffer.data(), size, base);
    if (search.allFound() || count() >= enough) break;
    kept = std::min(size, kCarry);
    std::memmove(buffer.data(), buffer.data() + size - kept, kept);
    base += size - kept;
  }
  return count();
}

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
  // The other transcript may be hundreds of megabytes: one pass, which ends as soon as the answer is
  // known.
  auto shared = occurring(of, ids, (ids.size() + 1) / 2);
  if (!shared) return false;
  return 2 * *shared >= ids.size();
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

void LiveTerminals::follow(std::string_view sessionID, const std::filesystem::path& recordPath,
                           const std::filesystem::path& home) {
  auto moved = [&home](const std::string& agent, const std::string& previous, const std::string& id) {
    chatMoved(agent, previous, id, home);
  };
  LiveRecords::follow(sessionID, recordPath, home, moved);
}

void LiveTerminals::chatMoved(const std::string& agent, const std::string& previous, const std::string& id,
                              const std::filesystem::path& home) {
  if (agent != "claude") return;
  if (!isFork(previous, id, home)) return;
  // The copy continues the chat it was made from, on the same account.
  MovedChats::record("claude", previous, id, home);
  try {
    Accounts accounts(home);
    accounts.pin("claude", id, accounts.account("claude", previous));
  } catch (const std::exception&) {
  }
}

}  // namespace tarnwick
