#include "projects/Actions.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <system_error>

#include "base/FileLock.hpp"
#include "base/Files.hpp"
#include "base/Json.hpp"
#include "base/Process.hpp"
#include "core/Config.hpp"
#include "core/ServiceError.hpp"
#include "projects/ActionSuggestions.hpp"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

bool idCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool holdsNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Whether `path` is a symbolic link; a missing file is none. Other failures of the look pass on.
bool isLink(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return false;
    throw std::system_error(errno, std::generic_category(), path.string());
  }
  return S_ISLNK(info.st_mode);
}

void writeValidated(const fs::path& folder, const std::vector<SavedAction>& list) {
  fs::path file = folder / "actions.json";
  if (isLink(file)) throw ServiceError::badRequest();
  files::atomicWrite(file, json::encode(list), 0600);
}

}  // namespace

ActionLaunchError::ActionLaunchError(int number)
    : std::runtime_error("the action's program could not be started: " + std::string(std::strerror(number))),
      code(number) {}

bool ActionSchedule::valid() const {
  if (every != "hourly" && every != "daily" && every != "weekdays") return false;
  if (hour && (*hour < 0 || *hour > 23)) return false;
  if (minute && (*minute < 0 || *minute > 59)) return false;
  return true;
}

Actions::Actions(Executor executor, Executor blocking, fs::path home, Completion completion,
                 std::shared_ptr<Clock> clock)
    : Actor(executor),
      executor_(std::move(executor)),
      blocking_(std::move(blocking)),
      home_(std::move(home)),
      completion_(std::move(completion)),
      clock_(std::move(clock)),
      writes_(asio::make_strand(blocking_)) {}

std::vector<SavedAction> Actions::decodeDefinitions(std::string_view data) {
  if (data.size() > kMaxListBytes) throw ServiceError::badRequest();
  auto list = json::decode<std::vector<SavedAction>>(data);
  if (list.size() > kMaxActions) throw ServiceError::badRequest();
  std::set<std::string_view> ids;
  for (const auto& action : list) ids.insert(action.id);
  if (ids.size() != list.size()) throw ServiceError::badRequest();
  for (const auto& action : list) {
    if (action.id.empty()) throw ServiceError::badRequest();
    for (char c : action.id)
      if (!idCharacter(c)) throw ServiceError::badRequest();
    if (action.name.empty()) throw ServiceError::badRequest();
    if (action.directory.empty() || action.directory.front() != '/') throw ServiceError::badRequest();
    if (action.executable.empty() || action.executable.front() != '/') throw ServiceError::badRequest();
    if (holdsNul(action.directory) || holdsNul(action.executable)) throw ServiceError::badRequest();
    for (const auto& argument : action.arguments)
      if (holdsNul(argument)) throw ServiceError::badRequest();
  }
  return list;
}

std::vector<SavedAction> Actions::readDefinitions(const fs::path& home) {
  fs::path file = Config::directory(home) / "actions.json";
  struct stat info {};
  if (::lstat(file.c_str(), &info) != 0) {
    if (errno == ENOENT) return {};
    throw std::system_error(errno, std::generic_category(), file.string());
  }
  if (S_ISLNK(info.st_mode)) throw ServiceError::badRequest();
  // Past the limit it is refused whatever it holds, so it is not read into memory first.
  if (S_ISREG(info.st_mode) && static_cast<uint64_t>(info.st_size) > kMaxListBytes) throw ServiceError::badRequest();
  std::optional<std::string> bytes = files::read(file);
  if (!bytes) return {};
  return decodeDefinitions(*bytes);
}

void Actions::writeDefinitions(const fs::path& home, std::string_view data) {
  std::vector<SavedAction> list = decodeDefinitions(data);
  fs::path folder = Config::directory(home);
  files::ensureFolder(folder);
  // The service's changes and the command line's save-actions each read and rewrite the list.
  auto lock = files::ExclusiveLock::onFile(folder / "actions.lock");
  writeValidated(folder, list);
}

void Actions::changeDefinitions(const fs::path& home, const std::function<void(std::vector<SavedAction>&)>& change) {
  fs::path folder = Config::directory(home);
  files::ensureFolder(folder);
  // The service's changes and the command line's save-actions each read and rewrite the list.
  auto lock = files::ExclusiveLock::onFile(folder / "actions.lock");
  std::vector<SavedAction> list = readDefinitions(home);
  change(list);
  // Encoded and validated anew, as every list that is written.
  std::string bytes = json::encode(list);
  writeValidated(folder, decodeDefinitions(bytes));
}

asio::awaitable<std::vector<SavedAction>> Actions::definitions() {
  auto read = [home = home_] { return readDefinitions(home); };
  auto list = co_await offload(blocking_, std::move(read));
  co_return list;
}

asio::awaitable<void> Actions::saveDefinitions(std::string data) {
  auto write = [home = home_, data = std::move(data)] { writeDefinitions(home, data); };
  co_await offload(blocking_, std::move(write));
}

asio::awaitable<void> Actions::setSchedule(std::string id, std::optional<ActionSchedule> schedule) {
  if (schedule && !schedule->valid()) throw ServiceError::badRequest();
  auto change = [home = home_, id = std::move(id), schedule = std::move(schedule)] {
    changeDefinitions(home, [&](std::vector<SavedAction>& list) {
      for (auto& action : list) {
        if (action.id != id) continue;
        action.schedule = schedule;
        return;
      }
      throw ServiceError::notFound();
    });
  };
  co_await offload(blocking_, std::move(change));
}

asio::awaitable<void> Actions::add(ActionSuggestion suggestion) {
  auto change = [home = home_, action = suggestion.action()] {
    fs::path folder = Config::directory(home);
    files::ensureFolder(folder);
    auto lock = files::ExclusiveLock::onFile(folder / "actions.lock");
    std::vector<SavedAction> list = readDefinitions(home);
    for (const auto& saved : list)
      if (saved.id == action.id) return;
    list.push_back(action);
    std::string bytes = json::encode(list);
    writeValidated(folder, decodeDefinitions(bytes));
  };
  co_await offload(blocking_, std::move(change));
}

asio::awaitable<void> Actions::remove(std::string id) {
  auto change = [home = home_, id = std::move(id)] {
    changeDefinitions(home, [&](std::vector<SavedAction>& list) {
      auto gone = std::erase_if(list, [&](const SavedAction& action) { return action.id == id; });
      if (gone == 0) throw ServiceError::notFound();
    });
  };
  co_await offload(blocking_, std::move(change));
}

}  // namespace tarnwick
