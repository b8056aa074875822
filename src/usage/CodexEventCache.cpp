#include "usage/CodexEventCache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/UniqueFd.hpp"
#include "platform/FileTree.hpp"

namespace tarnwick {

std::vector<AgentEvent> CodexEventCache::events(const std::filesystem::path& home, double within, Date now) {
  std::lock_guard lock(mutex_);
  ++pass_;
  auto out = CodexSessions::events(home, within, now, [this](const std::string& log) { return read(log); });
  std::erase_if(entries_, [this](const auto& e) { return e.second.pass != pass_; });
  return out;
}

CodexEventCache::Reads CodexEventCache::reads() const {
  std::lock_guard lock(mutex_);
  return reads_;
}

size_t CodexEventCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void CodexEventCache::fold(Entry& entry, std::string_view bytes, int64_t from) {
  CodexSessions::Scan scan = CodexSessions::scan(bytes);
  if (scan.cwd) {
    entry.cwd = std::move(scan.cwd);
    entry.cwdAt = from + static_cast<int64_t>(scan.cwdAt);
  }
  if (scan.turn) {
    entry.turn = std::move(scan.turn);
    entry.turnAt = from + static_cast<int64_t>(scan.turnAt);
  }
  entry.parsedTo = from + static_cast<int64_t>(bytes.size());
}

std::optional<AgentEvent> CodexEventCache::answer(Entry& entry, int fd, std::string_view rest) {
  const int64_t size = entry.version.size;
  // CodexSessions reads the last kTail bytes: a line that starts before them is cut there and says
  // nothing.
  const int64_t window = std::max<int64_t>(0, size - CodexSessions::kTail);
  CodexSessions::Scan last;
  if (!rest.empty() && entry.parsedTo >= window) last = CodexSessions::scan(rest);
  std::optional<CodexSessions::Turn> turn = last.turn;
  if (!turn && entry.turn && entry.turnAt >= window) turn = entry.turn;
  if (!turn) return std::nullopt;
  std::optional<std::string> cwd = last.cwd;
  if (!cwd && entry.cwd && entry.cwdAt >= window) cwd = entry.cwd;
  // The head matters only when the tail does not reach it, and then no longer changes.
  if (!cwd && window > 0) {
    if (!entry.head) entry.head = CodexSessions::scan(CodexSessions::readRange(fd, 0, CodexSessions::kHead)).cwd;
    cwd = *entry.head;
  }
  if (!cwd) return std::nullopt;
  return CodexSessions::eventOf(*turn, *cwd);
}

std::optional<AgentEvent> CodexEventCache::read(const std::string& log) {
  auto opened = platform::openRegular(log);
  if (!opened) return std::nullopt;
  const UniqueFd owned = std::move(opened->fd);
  const int fd = owned.get();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  Version version{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), static_cast<int64_t>(st.st_size),
                  static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
  Entry& entry = entries_[log];
  entry.pass = pass_;
  if (entry.version == version) {
    ++reads_.reused;
    return entry.event;
  }
  const Version was = entry.version;
  const bool grew = was.device == version.device && was.inode == version.inode && version.size > was.size &&
                    entry.parsedTo > 0 && entry.parsedTo <= was.size;
  int64_t from = 0;
  std::string bytes;
  bool appended = false;
  if (grew) {
    // A log that only grew still ends its last whole line where it did.
    bytes = CodexSessions::readRange(fd, entry.parsedTo - 1, version.size - entry.parsedTo + 1);
    appended = !bytes.empty() && bytes.front() == '\n';
    if (appended) {
      bytes.erase(0, 1);
      from = entry.parsedTo;
      ++reads_.appended;
    }
  }
  if (!appended) {
    // Anything else is read as CodexSessions reads it: the tail, whose first line says nothing when
    // the tail cuts it (one byte in front tells).
    entry = Entry{};
    entry.pass = pass_;
    const int64_t tail = std::max<int64_t>(0, version.size - CodexSessions::kTail);
    const int64_t lead = tail > 0 ? 1 : 0;
    bytes = CodexSessions::readRange(fd, tail - lead, version.size - tail + lead);
    size_t skip = 0;
    if (lead && !bytes.empty()) {
      size_t newline = bytes.find('\n');
      skip = newline == std::string::npos ? bytes.size() : newline + 1;
    }
    bytes.erase(0, skip);
    from = tail - lead + static_cast<int64_t>(skip);
    entry.parsedTo = from;
    ++reads_.whole;
  }
  entry.version = version;
  // Whole lines are folded in and kept; an unfinished last line counts for this answer only.
  size_t whole = bytes.rfind('\n');
  whole = whole == std::string::npos ? 0 : whole + 1;
  std::string_view all(bytes);
  fold(entry, all.substr(0, whole), from);
  entry.event = answer(entry, fd, all.substr(whole));
  // A log cut short while it was read is read whole next time.
  if (from + static_cast<int64_t>(bytes.size()) != version.size) entry.version = Version{};
  return entry.event;
}

}  // namespace tarnwick
