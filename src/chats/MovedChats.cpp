#include "chats/MovedChats.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "base/Caught.hpp"
#include "base/FileLock.hpp"
#include "base/Files.hpp"
#include "base/Json.hpp"
#include "base/UniqueFd.hpp"
#include "platform/FileTree.hpp"

namespace tarnwick {

namespace {

std::string keyOf(std::string_view agent, std::string_view id) {
  std::string key(agent);
  key += '|';
  key += id;
  return key;
}

// Raw bytes of the file: nothing when it is missing or cannot be read.
std::optional<std::string> bytesOf(const std::filesystem::path& path) {
  try {
    return files::read(path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::filesystem::path MovedChats::file(const std::filesystem::path& home) {
  return home / ".tarnwick" / "moved-chats.json";
}

std::optional<MovedChats::Map> MovedChats::decode(std::string_view bytes) {
  auto value = json::tryParse(bytes);
  if (!value || !value->is_object()) return std::nullopt;
  Map out;
  for (const auto& [key, to] : value->items()) {
    if (!to.is_string()) return std::nullopt;
    out.emplace(key, to.get_ref<const std::string&>());
  }
  return out;
}

MovedChats::Map MovedChats::read(const std::filesystem::path& home) {
  auto bytes = bytesOf(file(home));
  if (!bytes) return {};
  return decode(*bytes).value_or(Map{});
}

void MovedChats::apply(Map& map, std::string_view agent, std::string_view from, std::string_view to) {
  map[keyOf(agent, from)] = std::string(to);
  auto back = map.find(keyOf(agent, to));
  if (back != map.end() && back->second == from) map.erase(back);
}

void MovedChats::removeLeftoverTemporaries(const std::filesystem::path& home,
                                           std::chrono::system_clock::time_point before) {
  const auto folder = home / ".tarnwick";
  // Without the lock a write under way may own any of them: they then stay for the next start.
  auto lock = files::ExclusiveLock::tryOnFile(folder / "moved-chats.lock");
  if (!lock) return;
  files::removeLeftoverTemporaries(folder, file(home).filename().string(), before);
}

void MovedChats::record(std::string_view agent, std::string_view from, std::string_view to,
                        const std::filesystem::path& home) {
  try {
    const auto folder = home / ".tarnwick";
    files::ensureFolder(folder);
    // Other processes (the hook, the wrapper) record moves too: one writer at a time, each reading
    // what the one before it wrote, so that no move is lost between a read and a replace.
    // Without the lock the move is still recorded, as it was before other writers existed.
    auto lock = files::ExclusiveLock::tryOnFile(folder / "moved-chats.lock");
    const auto path = file(home);
    Map map;
    if (auto bytes = bytesOf(path); bytes && !bytes->empty()) {
      if (auto decoded = decode(*bytes)) {
        map = std::move(*decoded);
      } else {
        std::error_code ec;
        auto aside = path;
        aside += ".corrupt-" + std::to_string(SystemClock().now().floorSeconds());
        files::renameNoReplace(path, aside, ec);
      }
    }
    apply(map, agent, from, to);
    json::Value out = json::Value::object();
    for (const auto& [key, value] : map) out[key] = value;
    std::string bytes = json::encode(out);
    files::atomicWrite(path, bytes);
  } catch (...) {
    // A move that cannot be written is lost quietly: callers go on without it.
    logCaught("moved chats");
  }
}

std::set<std::string> MovedChats::family(std::string_view agent, std::string_view id, const Map& in) {
  // The map holds every move ever recorded and a family is a handful of them: the agent's moves are
  // gathered once as views into the map, then looked through once per member.
  const std::string prefix = keyOf(agent, "");
  std::vector<std::pair<std::string_view, std::string_view>> moves;
  for (auto it = in.lower_bound(prefix); it != in.end() && it->first.starts_with(prefix); ++it)
    moves.emplace_back(std::string_view(it->first).substr(prefix.size()), it->second);
  std::set<std::string> seen{std::string(id)};
  std::vector<std::string> pending{std::string(id)};
  while (!pending.empty()) {
    std::string current = std::move(pending.back());
    pending.pop_back();
    for (const auto& [from, to] : moves) {
      std::string_view next;
      if (from == current) {
        next = to;
      } else if (to == current) {
        next = from;
      } else {
        continue;
      }
      if (seen.emplace(next).second) pending.emplace_back(next);
    }
  }
  return seen;
}

std::string MovedChats::head(std::string_view agent, std::string_view id, const Map& in, const Modified& modified) {
  // The recorded chain, walked until it ends or comes back to an id already passed.
  std::string end(id);
  std::set<std::string> visited{end};
  for (;;) {
    auto next = in.find(keyOf(agent, end));
    if (next == in.end() || !visited.insert(next->second).second) break;
    end = next->second;
  }
  auto members = family(agent, id, in);
  if (members.size() < 2) return end;
  std::optional<std::pair<std::string, Date>> newest;
  // The chain's end is asked again below: each id once.
  std::map<std::string, std::optional<Date>> dates;
  auto dated = [&](const std::string& member) {
    auto [it, fresh] = dates.try_emplace(member);
    if (fresh) it->second = modified(member);
    return it->second;
  };
  for (const auto& member : members) {
    auto when = dated(member);
    if (when && (!newest || *when > newest->second)) newest = {member, *when};
  }
  if (!newest) return end;
  auto endTime = dated(end);
  if (!endTime) return newest->first;
  if (newest->first == end) return end;
  return newest->second.secondsSince(*endTime) > 120 ? newest->first : end;
}

std::set<std::string> MovedChats::copies(std::string_view agent, std::string_view id,
                                         const std::filesystem::path& home) {
  return family(agent, id, read(home));
}

namespace {

// The project folders of ~/.claude/projects, listed once, asked for one chat's transcript at a time.
// Which of two folders holding the same id answers is not fixed.
class ClaudeProjects {
 public:
  explicit ClaudeProjects(const std::filesystem::path& home)
      : dir_(::open((home / ".claude" / "projects").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (!dir_) return;
    UniqueFd listing(::dup(dir_.get()));
    DIR* d = listing ? ::fdopendir(listing.get()) : nullptr;
    if (!d) return;
    static_cast<void>(listing.release());
    while (struct dirent* e = ::readdir(d)) {
      std::string_view name(e->d_name);
      if (name != "." && name != "..") entries_.emplace_back(name);
    }
    ::closedir(d);
  }
  // Copies of a chat sit in the folder of the chat they continue: the folder where the last id was
  // found is looked at first, so a family costs one search of the folders, not one per member.
  std::optional<Date> modified(std::string_view id) const {
    std::string file = std::string(id) + ".jsonl";
    if (!dir_ || !files::safeName(file)) return std::nullopt;
    if (hint_ < entries_.size())
      if (auto date = dateIn(entries_[hint_], file)) return date;
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (i == hint_) continue;
      if (auto date = dateIn(entries_[i], file)) {
        hint_ = i;
        return date;
      }
    }
    return std::nullopt;
  }

 private:
  std::optional<Date> dateIn(const std::string& entry, const std::string& file) const {
    struct stat st {};
    if (::fstatat(dir_.get(), (entry + "/" + file).c_str(), &st, 0) != 0) return std::nullopt;
    return Date::fromMicros(static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000 + st.st_mtim.tv_nsec / 1000);
  }

  UniqueFd dir_;
  std::vector<std::string> entries_;
  // Used by one caller at a time: the dates of one family.
  mutable size_t hint_ = SIZE_MAX;
};

}  // namespace

std::optional<Date> MovedChats::claudeModified(std::string_view id, const std::filesystem::path& home) {
  return ClaudeProjects(home).modified(id);
}

std::string MovedChats::claudeHead(std::string_view id, const std::filesystem::path& home) {
  const Map moved = read(home);
  // A chat that never moved is its own head: no folder needs listing.
  if (family("claude", id, moved).size() < 2) return std::string(id);
  return head("claude", id, moved, claudeDates(home));
}

MovedChats::Modified MovedChats::claudeDates(const std::filesystem::path& home) {
  auto projects = std::make_shared<const ClaudeProjects>(home);
  return [projects](const std::string& id) { return projects->modified(id); };
}

}  // namespace tarnwick
