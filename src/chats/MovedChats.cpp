#include "chats/MovedChats.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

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
  } catch (...) {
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

void MovedChats::record(std::string_view agent, std::string_view from, std::string_view to,
                        const std::filesystem::path& home) {
  try {
    const auto folder = home / ".tarnwick";
    files::ensureFolder(folder);
    // Other processes (the hook, the wrapper) record moves too: one writer at a time, each reading
    // what the one before it wrote, so that no move is lost between a read and a replace.
    UniqueFd lock(::open((folder / "moved-chats.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (lock) {
      while (::flock(lock.get(), LOCK_EX) != 0 && errno == EINTR) {
      }
    }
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
  }
}

std::set<std::string> MovedChats::family(std::string_view agent, std::string_view id, const Map& in) {
  const std::string prefix = keyOf(agent, "");
  std::map<std::string, std::vector<std::string>> neighbours;
  for (auto it = in.lower_bound(prefix); it != in.end() && it->first.starts_with(prefix); ++it) {
    std::string from = it->first.substr(prefix.size());
    neighbours[from].push_back(it->second);
    neighbours[it->second].push_back(std::move(from));
  }
  std::set<std::string> seen{std::string(id)};
  std::vector<std::string> pending{std::string(id)};
  while (!pending.empty()) {
    std::string current = std::move(pending.back());
    pending.pop_back();
    auto n = neighbours.find(current);
    if (n == neighbours.end()) continue;
    for (const auto& next : n->second)
      if (seen.insert(next).second) pending.push_back(next);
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
  for (const auto& member : members) {
    auto when = modified(member);
    if (when && (!newest || *when > newest->second)) newest = {member, *when};
  }
  if (!newest) return end;
  auto endTime = modified(end);
  if (!endTime) return newest->first;
  if (newest->first == end) return end;
  return newest->second.secondsSince(*endTime) > 120 ? newest->first : end;
}

std::set<std::string> MovedChats::copies(std::string_view agent, std::string_view id,
                                         const std::filesystem::path& home) {
  return family(agent, id, read(home));
}

}  // namespace tarnwick
