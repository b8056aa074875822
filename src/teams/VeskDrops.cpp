// Drop files: what an agent without the team tools writes into ".vesk" in its folder, taken each pump
// pass and applied like the matching call. The folders are the developer's (and may be slow, or hold
// links and pipes an agent made): listing, checks, reads and deletes run on the blocking pool, only
// regular files below the size limit are read, and nothing is ever followed out of a ".vesk" folder.
//
// A file is taken by renaming it out of the drop files' names before it is applied, so it is used at
// most once even when the service dies right after; the unlink itself, which on some disks waits for
// the device (a discard per file), runs on the blocking pool once the pass's drops are applied. A
// taken file left behind (by a crash, or an unlink that failed) is only ever deleted, never read.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <iterator>
#include <memory>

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
// What a taken file is renamed to: the name with this appended (no longer "json", never read again).
constexpr std::string_view kTakenSuffix = ".tarnwick-taken";

struct DropFolder {
  std::optional<std::string> task;
  std::string folder;
};

struct DropRun {
  std::string id;
  std::vector<DropFolder> folders;
};

bool isDropName(const std::string& name) { return fs::path(name).extension() == ".json"; }

bool isTakenName(const std::string& name) { return name.size() > kTakenSuffix.size() && name.ends_with(kTakenSuffix); }

// Takes the entry out of the drop files: renamed to its taken name when that can be done without
// replacing anything (true: left to delete), else deleted at once.
bool takeEntry(int dir, const std::string& name) {
  const std::string renamed = name + std::string(kTakenSuffix);
  if (::renameat2(dir, name.c_str(), dir, renamed.c_str(), RENAME_NOREPLACE) == 0) return true;
  // Another file's taken name in the way, a name too long for the suffix, or a file system without
  // the no-replace rename: deleted now instead. A failed delete is the next pass's to try again.
  ::unlinkat(dir, name.c_str(), 0);
  return false;
}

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
    // All that fstat said, in a read that left room for more: the end (a regular file reads short
    // only there), without one more read to hear it.
    if (got == static_cast<size_t>(size) && got < bytes.size()) break;
  }
  if (got >= static_cast<size_t>(kDropLimit)) return std::nullopt;
  bytes.resize(got);
  return bytes;
}

struct DirCloser {
  void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};

// A folder's ".vesk", opened without following a link (say, to a folder of other JSON files: no drop
// folder), with its entries in name order (code points), each with the type the listing gives (on
// most file systems), so a regular file needs no stat of its own before it is opened.
struct DropListing {
  UniqueFd parent;
  std::unique_ptr<DIR, DirCloser> dir;
  std::vector<std::pair<std::string, unsigned char>> entries;

  int fd() const { return ::dirfd(dir.get()); }
  // Closes the listing and deletes the ".vesk" if it is empty now; a link in its place is not removed.
  void removeIfEmpty() {
    dir.reset();
    ::unlinkat(parent.get(), ".vesk", AT_REMOVEDIR);
  }
};

// None when the folder or its ".vesk" cannot be opened as a folder.
std::optional<DropListing> listDrops(const std::string& folder) {
  DropListing out;
  out.parent = UniqueFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!out.parent) return std::nullopt;
  const int fd = ::openat(out.parent.get(), ".vesk", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  out.dir.reset(::fdopendir(fd));
  if (!out.dir) {
    ::close(fd);
    return std::nullopt;
  }
  while (const dirent* entry = ::readdir(out.dir.get())) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") out.entries.emplace_back(std::move(name), entry->d_type);
  }
  std::sort(out.entries.begin(), out.entries.end());
  return out;
}

// Takes the drop files of one folder in name order: each read, then taken, and the folder itself
// deleted once empty (after the taken files, when there are any). What parsed as an object, with the
// folder's task.
void takeFolderDrops(const DropFolder& where, Date now, Vesk::Taking& out) {
  std::optional<DropListing> listing = listDrops(where.folder);
  if (!listing) return;
  const int dir = listing->fd();
  bool taken = false;
  for (const auto& [name, type] : listing->entries) {
    taken = taken || isTakenName(name);
    if (!isDropName(name)) continue;
    struct stat st {};
    // Pipes, links and folders are never opened, read or followed; the entry alone goes.
    if (type != DT_REG) {
      if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (!S_ISREG(st.st_mode)) {
        ::unlinkat(dir, name.c_str(), 0);
        continue;
      }
    }
    // A file that cannot be opened or read now (no descriptors left, its mode not yet set) is left
    // for a later pass: only what was read and refused for its size or type is deleted unused. An
    // entry that stopped being a regular file since the listing is neither followed (a link) nor
    // waited on (a pipe).
    UniqueFd file(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file || ::fstat(file.get(), &st) != 0) continue;
    if (!S_ISREG(st.st_mode)) {
      ::unlinkat(dir, name.c_str(), 0);
      continue;
    }
    bool failed = false;
    std::optional<std::string> bytes = readDrop(file.get(), st.st_size, failed);
    file.reset();
    if (failed) continue;
    std::optional<json::Value> body;
    if (bytes) body = json::tryParse(*bytes);
    if (bytes && !body) {
      const double age = now.secondsSince(dropModifiedAt(st));
      if (age < kDropStillWritten && age > -kDropStillWritten) continue;
    }
    // Taken before it is applied: a file is used at most once.
    taken = takeEntry(dir, name) || taken;
    if (body && body->is_object()) out.drops.push_back({where.task, std::move(*body)});
  }
  if (taken)
    out.taken.push_back(where.folder);
  else
    listing->removeIfEmpty();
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

Vesk::Taking Vesk::takeDrops(const std::vector<std::pair<std::optional<std::string>, std::string>>& folders, Date now) {
  Taking out;
  for (const auto& [task, folder] : folders) takeFolderDrops({task, folder}, now, out);
  return out;
}

void Vesk::deleteTakenIn(const std::string& folder) noexcept {
  try {
    std::optional<DropListing> listing = listDrops(folder);
    if (!listing) return;
    for (const auto& [name, type] : listing->entries)
      if (isTakenName(name)) ::unlinkat(listing->fd(), name.c_str(), 0);
    listing->removeIfEmpty();
  } catch (const std::exception&) {  // expected: out of memory; what is left goes at a later pass
  }
}

void Vesk::deleteTaken(const std::vector<std::string>& folders) noexcept {
  for (const auto& folder : folders) deleteTakenIn(folder);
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
  std::vector<std::string> taken;
  for (const auto& visit : visits) {
    // A run that ended meanwhile leaves its files where they are.
    auto found = runs_.find(visit.id);
    if (found == runs_.end() || !found->second.active()) continue;
    std::vector<std::pair<std::optional<std::string>, std::string>> folders;
    for (const auto& f : visit.folders) folders.emplace_back(f.task, f.folder);
    auto take = [folders = std::move(folders), now = clock_->now()] { return takeDrops(folders, now); };
    Taking took = co_await offload(blocking_, std::move(take));
    std::move(took.taken.begin(), took.taken.end(), std::back_inserter(taken));
    for (auto& drop : took.drops) {
      std::string id = visit.id;
      co_await applyDrop(std::move(id), std::move(drop));
    }
  }
  // The taken files go once everything they said is applied, without holding up the pass; a later
  // pass that meets one still there only deletes it.
  if (!taken.empty()) asio::post(blocking_, [taken = std::move(taken)] { deleteTaken(taken); });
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
