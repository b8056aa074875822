#include "core/CPUGuardCounts.hpp"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/Text.hpp"

namespace tarnwick {

namespace {

constexpr size_t kLongestPart = 20;

// Every character (grapheme cluster) is a number in Unicode's sense: its first code point has a
// numeric type, so "123", "٣" and "Ⅻ" qualify.
bool allNumeric(std::string_view part) {
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(part.data(), static_cast<int32_t>(part.size())));
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status)) return false;
  it->setText(s);
  int32_t start = it->first();
  bool any = false;
  for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next()) {
    if (u_getIntPropertyValue(s.char32At(start), UCHAR_NUMERIC_TYPE) == U_NT_NONE) return false;
    any = true;
  }
  return any;
}

// The same two answers for a part of plain ASCII without "\r\n" (the one ASCII pair that is a single
// character), without ICU: every request is counted, and almost every path is plain ASCII.
std::optional<std::pair<size_t, bool>> asciiPart(std::string_view part) {
  bool digits = !part.empty();
  for (size_t i = 0; i < part.size(); ++i) {
    auto c = static_cast<unsigned char>(part[i]);
    if (c >= 0x80 || (c == '\r' && i + 1 < part.size() && part[i + 1] == '\n')) return std::nullopt;
    if (c < '0' || c > '9') digits = false;
  }
  return std::pair<size_t, bool>(part.size(), digits);
}

}  // namespace

std::string CPUGuardCounts::key(std::string_view path) {
  std::string out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    std::string_view part =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!part.empty()) {
      if (!out.empty()) out += '/';
      auto ascii = asciiPart(part);
      bool starred = ascii ? (ascii->first > kLongestPart || ascii->second)
                           : (text::graphemeCount(part) > kLongestPart || allNumeric(part));
      if (starred)
        out += '*';
      else
        out += part;
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

void CPUGuardCounts::count(std::string_view path) {
  static std::atomic<size_t> threads{0};
  static thread_local size_t mine = threads.fetch_add(1) % kShards;
  std::string k = key(path);
  Shard& shard = shards_[mine];
  std::lock_guard guard(shard.mu);
  auto it = shard.counts.find(k);
  if (it != shard.counts.end()) {
    ++it->second;
  } else if (k != kOther && keys_.fetch_add(1) < kMostKeys) {
    shard.counts.emplace(std::move(k), 1);
  } else {
    if (k != kOther) keys_.fetch_sub(1);
    ++shard.counts[std::string(kOther)];
  }
}

std::map<std::string, int64_t> CPUGuardCounts::take() {
  std::map<std::string, int64_t> all;
  for (auto& shard : shards_) {
    std::map<std::string, int64_t> taken;
    {
      std::lock_guard guard(shard.mu);
      taken.swap(shard.counts);
      keys_.fetch_sub(taken.size() - taken.count(std::string(kOther)));
    }
    for (auto& [k, n] : taken) all[k] += n;
  }
  // Shards taken one after another may together have held more keys than one moment allows: the
  // least counted go under kOther.
  const std::string other(kOther);
  size_t own = all.size() - all.count(other);
  if (own > kMostKeys) {
    std::vector<std::pair<int64_t, std::string>> order;
    for (const auto& [k, n] : all)
      if (k != other) order.emplace_back(n, k);
    std::sort(order.begin(), order.end());
    int64_t moved = 0;
    for (size_t i = 0; i < own - kMostKeys; ++i) {
      moved += order[i].first;
      all.erase(order[i].second);
    }
    all[other] += moved;
  }
  return all;
}

}  // namespace tarnwick
