#include "usage/TokenUsage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/JsonKeeping.hpp"
#include "base/JsonLenient.hpp"
#include "base/UniqueFd.hpp"
#include "platform/FileTree.hpp"

namespace tarnwick {

namespace {

constexpr int64_t kContextTail = 16 * 1024 * 1024;
constexpr size_t kChunk = 4 * 1024 * 1024;

// Counts saturate instead of wrapping: a log that claims more than 2^63 tokens stays at the maximum.
int64_t plus(int64_t a, int64_t b) {
  int64_t out;
  if (__builtin_add_overflow(a, b, &out))
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return out;
}

int64_t minus(int64_t a, int64_t b) {
  int64_t out;
  if (__builtin_sub_overflow(a, b, &out))
    return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return out;
}

// A member that is a number counts as its integer value; anything else as 0.
int64_t count(const json::Value& object, const char* key) {
  if (!object.is_object()) return 0;
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return 0;
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<int64_t>();
  if (it->is_number_unsigned()) {
    auto u = it->get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                          : static_cast<int64_t>(u);
  }
  double d = std::trunc(it->get<double>());
  if (!std::isfinite(d)) return 0;
  if (d >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (d <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

using json::member;

// Parses one log line keeping only the members these counts read: most of a line's bytes are the
// message's content, which is then checked, never built. Nothing for malformed text, invalid UTF-8,
// or nesting beyond the house limit.
std::optional<json::Value> parseUsageLine(std::string_view line) {
  return json::tryParseKeeping(line, [](int depth, std::string_view key) {
    if (depth == 1) return key == "type" || key == "message" || key == "isSidechain" || key == "payload";
    if (depth == 2) return key == "id" || key == "model" || key == "usage" || key == "type" || key == "info";
    return true;
  });
}

struct Progress {
  int64_t offset = 0;
  TokenUse use;
  // Hashes of the message ids counted: a long chat has hundreds of thousands of them.
  std::unordered_set<uint64_t> seen;
  dev_t device = 0;
  ino_t inode = 0;
};

// One entry per path as the caller gives it. The table's lock is held only to find an entry; each
// entry's own lock is held for a whole read, so one long first read never holds up another file.
struct FileProgress {
  std::mutex lock;
  std::optional<Progress> progress;
};

class Counter {
 public:
  Counter(Agent agent, TokenUse use, std::unordered_set<uint64_t> seen)
      : agent_(agent), use_(use), seen_(std::move(seen)) {}

  void line(std::string_view line) {
    if (line.empty()) return;
    if (agent_ == Agent::codex) {
      // Only these two event kinds count; most lines of a Codex log are neither.
      if (line.find("task_started") == std::string_view::npos && line.find("token_count") == std::string_view::npos)
        return;
      auto value = parseUsageLine(line);
      if (value && value->is_object()) codex(*value);
      return;
    }
    if (line.find("\"assistant\"") == std::string_view::npos || line.find("\"usage\"") == std::string_view::npos)
      return;
    auto value = parseUsageLine(line);
    if (value && value->is_object()) claude(*value);
  }

  TokenUse use() const { return use_; }
  std::unordered_set<uint64_t> takeSeen() { return std::move(seen_); }

 private:
  void codex(const json::Value& v) {
    const auto* payload = json::objectOf(v, "payload");
    if (!payload) return;
    if (json::textIs(*payload, "type", "task_started")) {
      use_.replies = plus(use_.replies, 1);
    } else if (json::textIs(*payload, "type", "token_count")) {
      const auto* info = json::objectOf(*payload, "info");
      if (!info) return;
      const auto* total = json::objectOf(*info, "total_token_usage");
      if (!total) return;
      // Whole-chat totals: they replace the counts.
      int64_t input = count(*total, "input_tokens");
      int64_t cached = count(*total, "cached_input_tokens");
      use_.fresh = std::max<int64_t>(0, minus(input, cached));
      use_.cached = cached;
      use_.output = plus(count(*total, "output_tokens"), count(*total, "reasoning_output_tokens"));
    }
  }

  void claude(const json::Value& v) {
    if (!json::textIs(v, "type", "assistant")) return;
    const auto* message = json::objectOf(v, "message");
    if (!message) return;
    const auto* usage = json::objectOf(*message, "usage");
    if (!usage) return;
    // One message comes on several lines; its first line is the one that counts.
    if (const std::string* id = json::textOf(*message, "id")) {
      if (!seen_.insert(std::hash<std::string_view>()(*id)).second) return;
    }
    use_.replies = plus(use_.replies, 1);
    use_.fresh = plus(use_.fresh, plus(count(*usage, "input_tokens"), count(*usage, "cache_creation_input_tokens")));
    use_.cached = plus(use_.cached, count(*usage, "cache_read_input_tokens"));
    use_.output = plus(use_.output, count(*usage, "output_tokens"));
  }

  Agent agent_;
  TokenUse use_;
  std::unordered_set<uint64_t> seen_;
};

}  // namespace

// The entries, newest use first. An entry that goes while a read of it runs is only dropped by that
// read's end: the next call for its path starts afresh.
struct TokenUsage::Table {
  explicit Table(size_t bound) : bound(std::max<size_t>(bound, 1)) {}
  const size_t bound;
  mutable std::mutex lock;
  std::list<std::string> order;
  struct Slot {
    std::shared_ptr<FileProgress> entry;
    std::list<std::string>::iterator at;
  };
  std::unordered_map<std::string, Slot> slots;

  std::shared_ptr<FileProgress> entryFor(const std::string& path) {
    std::lock_guard guard(lock);
    if (auto it = slots.find(path); it != slots.end()) {
      order.splice(order.begin(), order, it->second.at);
      return it->second.entry;
    }
    order.push_front(path);
    auto entry = std::make_shared<FileProgress>();
    slots.emplace(path, Slot{entry, order.begin()});
    if (slots.size() > bound) {
      slots.erase(order.back());
      order.pop_back();
    }
    return entry;
  }
};

TokenUsage::TokenUsage(size_t paths) : table_(std::make_unique<Table>(paths)) {}

TokenUsage::~TokenUsage() = default;

size_t TokenUsage::paths() const {
  std::lock_guard guard(table_->lock);
  return table_->slots.size();
}

bool TokenUsage::keeps(const std::filesystem::path& url) const {
  std::lock_guard guard(table_->lock);
  return table_->slots.contains(url.string());
}

int64_t TokenUsage::unread(const std::filesystem::path& url) const {
  struct stat st {};
  if (::stat(url.c_str(), &st) != 0) return 0;
  const auto size = static_cast<int64_t>(st.st_size);
  std::shared_ptr<FileProgress> entry;
  {
    std::lock_guard guard(table_->lock);
    auto it = table_->slots.find(url.string());
    if (it == table_->slots.end()) return size;
    entry = it->second.entry;
  }
  std::unique_lock reading(entry->lock, std::try_to_lock);
  if (!reading || !entry->progress) return size;
  const Progress& p = *entry->progress;
  if (st.st_dev != p.device || st.st_ino != p.inode || size < p.offset) return size;
  return size - p.offset;
}

int64_t TokenUse::total() const { return plus(plus(fresh, cached), output); }

std::optional<int64_t> TokenUsage::context(const std::filesystem::path& url) {
  const platform::Tail tail = platform::readTail(url, kContextTail);
  if (tail.data.empty()) return std::nullopt;
  std::string_view text(tail.data);
  // From the end: the first qualifying line is the newest. A cut first line simply fails to parse.
  size_t end = text.size();
  while (end > 0) {
    size_t start = text.rfind('\n', end - 1);
    size_t begin = start == std::string_view::npos ? 0 : start + 1;
    std::string_view line = text.substr(begin, end - begin);
    end = start == std::string_view::npos ? 0 : start;
    if (line.empty() || line.find("\"usage\"") == std::string_view::npos) continue;
    auto value = parseUsageLine(line);
    if (!value || !value->is_object()) continue;
    if (!json::textIs(*value, "type", "assistant") || json::isTrue(*value, "isSidechain")) continue;
    const auto* message = json::objectOf(*value, "message");
    if (!message) continue;
    const std::string* model = json::textOf(*message, "model");
    if (!model || model->starts_with("<")) continue;
    const auto* usage = json::objectOf(*message, "usage");
    if (!usage) continue;
    return plus(plus(count(*usage, "input_tokens"), count(*usage, "cache_read_input_tokens")),
                count(*usage, "cache_creation_input_tokens"));
  }
  return std::nullopt;
}

TokenUse TokenUsage::of(Agent agent, const std::filesystem::path& url) {
  auto entry = table_->entryFor(url.string());
  std::lock_guard guard(entry->lock);
  Progress* stored = entry->progress ? &*entry->progress : nullptr;

  struct stat st {};
  bool known = ::stat(url.c_str(), &st) == 0;
  int64_t size = known ? static_cast<int64_t>(st.st_size) : 0;
  bool replaced = stored && known && (st.st_dev != stored->device || st.st_ino != stored->inode);
  // Another file under the path now, or this one was cut: count afresh from its beginning.
  bool fresh = !stored || replaced || size < stored->offset;
  int64_t offset = fresh ? 0 : stored->offset;
  TokenUse use = fresh ? TokenUse{} : stored->use;
  if (size == offset) return use;

  auto file = platform::openRegular(url);
  if (!file) return use;
  const UniqueFd fd = std::move(file->fd);
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return use;

  // The seen ids move into the counter and back, never copied: they can be many.
  std::unordered_set<uint64_t> seen;
  if (!fresh) seen = std::move(stored->seen);
  Counter counter(agent, use, std::move(seen));
  std::string pending;  // the unfinished line carried into the next chunk
  // A small append needs a small buffer: the chunk is only as large as what there is to read (at
  // least 64 KiB, at most 4 MiB), and is never cleared, so only the pages a read fills are touched.
  const size_t chunkSize = static_cast<size_t>(std::clamp<int64_t>(size - offset, 64 * 1024, kChunk));
  std::unique_ptr<char[]> buffer(new char[chunkSize]);
  std::string_view chunk(buffer.get(), chunkSize);
  int64_t position = offset;
  int64_t consumed = offset;  // just past the last line feed handled
  for (;;) {
    ssize_t n = ::pread(fd.get(), buffer.get(), chunk.size(), position);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    position += n;
    std::string_view piece(chunk.data(), static_cast<size_t>(n));
    size_t last = piece.rfind('\n');
    if (last == std::string_view::npos) {
      pending.append(piece);
      continue;
    }
    size_t from = 0;
    size_t feed = piece.find('\n');
    if (!pending.empty()) {
      pending.append(piece.substr(0, feed));
      counter.line(pending);
      pending.clear();
      from = feed + 1;
    }
    while (from <= last) {
      size_t next = piece.find('\n', from);
      counter.line(piece.substr(from, next - from));
      from = next + 1;
    }
    pending.assign(piece.substr(last + 1));
    consumed = position - static_cast<int64_t>(pending.size());
  }
  if (consumed == offset) {
    // No complete line yet: the stored entry stays as it was.
    if (!fresh) stored->seen = counter.takeSeen();
    return use;
  }

  Progress next;
  next.offset = consumed;
  next.use = counter.use();
  next.seen = counter.takeSeen();
  next.device = opened.st_dev;
  next.inode = opened.st_ino;
  TokenUse out = next.use;
  entry->progress = std::move(next);
  return out;
}

}  // namespace tarnwick
