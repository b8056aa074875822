// Drop files: what an agent without the team tools writes into ".vesk" in its folder, taken each pump
// pass and applied like the matching call. The folders are the developer's (and may be slow, or hold
// links and pipes an agent made): listing, checks, reads and deletes run on the blocking pool, only
// regular files below the size limit are read, and nothing is ever followed out of a ".vesk" folder.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <filesystem>

#include "base/JsonLenient.hpp"
#include "base/UniqueFd.hpp"
#include "teams/Vesk.hpp"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

// A file of this many bytes or more is never used.
constexpr int64_t kDropLimit = 200'000;
// A file that does not parse and changed this recently may still be being written: a later pass.
constexpr double kDropStillWritten = 5;

struct DropFolder {
  std::optional<std::string> task;
  std::string folder;
};

struct DropRun {
  std::string id;
  std::vector<DropFolder> folders;
};

bool isDropName(const std::string& name) { return fs::path(name).extension() == ".json"; }

Date dropModifiedAt(const struct stat& st) {
  return Date::fromSeconds(static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9);
}

// The whole regular file behind `fd` when it is shorter than the limit; none otherwise. `size` is
// what fstat said; a file that grew past the limit since is refused all the same. A read that fails
// sets `failed`: the file was not refused, only not read this time.
std::optional<std::string> readDrop(int fd, int64_t size, bool& failed) {
  if (size < 0 || size >= kDropLimit) return std::nullopt;
  std::string bytes;
  bytes.resize(static_cast<size_t>(size) + 1);
  size_t got = 0;
  for (;;) {
    if (got == bytes.size()) {
      if (bytes.size() >= static_cast<size_t>(kDropLimit)) return std::nullopt;
      bytes.resize(std::min(bytes.size() * 2, static_cast<size_t>(kDropLimit)));
    }
    ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed = true;
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got >= static_cast<size_t>(kDropLimit)) return std::nullopt;
  bytes.resize(got);
  return bytes;
}

// Takes the drop files of one folder in name order (code points): each read, then deleted, and the
// folder itself deleted once empty. What parsed as an object, with the folder's task.
void takeFolderDrops(const DropFolder& where, Date now, std::vector<Vesk::Drop>& out) {
  UniqueFd parent(::open(where.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent) return;
  // A ".vesk" that is a link (say, to a folder of other JSON files) is no drop folder.
  const int folderFd = ::openat(parent.get(), ".vesk", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folderFd < 0) return;
  DIR* listing = ::fdopendir(folderFd);
  if (!listing) {
    ::close(folderFd);
    return;
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  const int dir = ::dirfd(listing);
  for (const auto& name : names) {
    if (!isDropName(name)) continue;
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Pipes, links and folders are never read or followed; the entry alone goes.
    if (!S_ISREG(st.st_mode)) {
      ::unlinkat(dir, name.c_str(), 0);
      continue;
    }
    // A file that cannot be opened or read now (no descriptors left, its mode not yet set) is left
    // for a later pass: only what was read and refused for its size or type is deleted unused.
    UniqueFd file(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file || ::fstat(file.get(), &st) != 0) continue;
    std::optional<std::string> bytes;
    bool failed = false;
    if (S_ISREG(st.st_mode)) bytes = readDrop(file.get(), st.st_size, failed);
    file.reset();
    if (failed) continue;
    std::optional<json::Value> body;
    if (bytes) body = json::tryParse(*bytes);
    if (bytes && !body) {
      const double age = now.secondsSince(dropModifiedAt(st));
      if (age < kDropStillWritten && age > -kDropStillWritten) continue;
    }
    // Deleted before it is applied: a file is used at most once.
    ::unlinkat(dir, name.c_str(), 0);
    if (body && body->is_object()) out.push_back({where.task, std::move(*body)});
  }
  ::closedir(listing);
  // Only an empty folder goes; a link in its place is not removed.
  ::unlinkat(parent.get(), ".vesk", AT_REMOVEDIR);
}

// A list of strings, or none when the member is missing or any element is not a string.
std::optional<std::vector<std::string>> dropStrings(const json::Value& body, std::string_view key) {
  const json::Value* list = json::member(body, key);
  if (!list || !list->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& element : *list) {
    const std::string* text = json::textOf(&element);
    if (!text) return std::nullopt;
    out.push_back(*text);
  }
  return out;
}

}  // namespace

std::vector<Vesk::Drop> Vesk::takeDrops(const std::vector<std::pair<std::optional<std::string>, std::string>>& folders,
                                        Date now) {
  std::vector<Drop> out;
  for (const auto& [task, folder] : folders) takeFolderDrops({task, folder}, now, out);
  return out;
}

asio::awaitable<void> Vesk::collectDrops() {
  // Runs and folders as they are now; a folder added meanwhile is read at the next pass.
  std::vector<DropRun> visits;
  for (const auto& [id, run] : runs_) {
    if (!run.active()) continue;
    DropRun visit{id, {}};
    std::set<std::string> seen;
    auto add = [&](std::optional<std::string> task, const std::string& written) {
      std::string folder = VeskText::expand(written, home_);
      if (seen.insert(folder).second) visit.folders.push_back({std::move(task), std::move(folder)});
    };
    for (const auto& task : run.tasks)
      if (task.folder) add(task.id, *task.folder);
    add(std::nullopt, run.project);
    visits.push_back(std::move(visit));
  }
  for (const auto& visit : visits) {
    // A run that ended meanwhile leaves its files where they are.
    auto found = runs_.find(visit.id);
    if (found == runs_.end() || !found->second.active()) continue;
    std::vector<std::pair<std::optional<std::string>, std::string>> folders;
    for (const auto& f : visit.folders) folders.emplace_back(f.task, f.folder);
    auto take = [folders = std::move(folders), now = clock_->now()] { return takeDrops(folders, now); };
    std::vector<Drop> drops = co_await offload(blocking_, std::move(take));
    for (auto& drop : drops) {
      std::string id = visit.id;
      co_await applyDrop(std::move(id), std::move(drop));
    }
  }
}

asio::awaitable<void> Vesk::applyDrop(std::string id, Drop drop) {
  const json::Value& body = drop.body;
  std::optional<std::string> verb = json::field<std::string>(body, "verb");
  if (!verb) co_return;
  std::optional<std::string> task = json::field<std::string>(body, "task");
  if (!task) task = drop.task;
  std::optional<std::string> text = json::field<std::string>(body, "text");
  if (!text) text = json::field<std::string>(body, "summary");
  // What an operation answers or throws has nowhere to go: the agent wrote a file. Every argument
  // of an awaited call is a named local.
  std::string said = text.value_or("");
  try {
    if (*verb == "say") {
      std::optional<std::string> to = json::field<std::string>(body, "to");
      agentSayHere(id, task, std::move(to), std::move(said));
    } else if (*verb == "ask") {
      std::optional<std::string> question = json::field<std::string>(body, "question");
      std::string asked = question ? *question : said;
      std::optional<std::vector<std::string>> options = dropStrings(body, "options");
      std::string reply = co_await askHere(id, task, std::move(asked), std::move(options));
      (void)reply;
    } else if (*verb == "done") {
      std::string member = task.value_or("");
      std::string outcome = json::field<std::string>(body, "outcome").value_or("succeeded");
      std::optional<std::vector<std::string>> files = dropStrings(body, "files");
      std::string reply =
          co_await doneHere(id, std::move(member), std::move(outcome), std::move(said), std::move(files));
      (void)reply;
    } else if (*verb == "finish") {
      std::string reply = co_await finishHere(id, std::move(said));
      (void)reply;
    } else if (*verb == "plan") {
      const json::Value* listed = json::member(body, "tasks");
      if (!listed) co_return;
      std::vector<VeskPlanTask> tasks = json::fromValue<std::vector<VeskPlanTask>>(*listed);
      std::string reply = co_await planHere(id, std::move(said), std::move(tasks));
      (void)reply;
    }
  } catch (const std::exception&) {  // expected: a refusal or a plan that does not decode; dropped
  }
}

}  // namespace tarnwick
