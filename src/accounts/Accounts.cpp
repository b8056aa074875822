// The accounts store: its records, the file and how objects share it, the account a chat runs on,
// usage and environment, and the phone's view.
#include "accounts/Accounts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>

#include "agents/AgentKind.hpp"
#include "agents/claude/ClaudeStatusLine.hpp"
#include "base/FileLock.hpp"
#include "base/Files.hpp"
#include "base/MoveAside.hpp"
#include "base/UniqueFd.hpp"
#include "core/Config.hpp"
#include "platform/Workspace.hpp"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFile = "accounts.json";
constexpr std::string_view kLockFile = "accounts.json.lock";
}  // namespace

const AgentKind& Accounts::kindOf(std::string_view agent) {
  const AgentKind* kind = AgentKind::named(agent);
  return kind && kind->accountRules() ? *kind : AgentKind::of(Agent::codex);
}

bool Accounts::hasAccounts(std::string_view agent) {
  return std::find(agents.begin(), agents.end(), agent) != agents.end();
}

// --- records ---------------------------------------------------------------------------------------

// --- the file --------------------------------------------------------------------------------------

// Which file the state was read from or written to: a replace by anyone gives a new inode, and an
// edit in place a new size or time.
struct Accounts::Stamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  int64_t modified = 0;  // nanoseconds
  bool operator==(const Stamp&) const = default;

  static Stamp of(const struct stat& info) {
    return {info.st_dev, info.st_ino, info.st_size,
            static_cast<int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
  }
};

struct Accounts::Disk {
  std::optional<Stamp> seen;         // none: there was no file
  std::optional<std::string> bytes;  // what `seen` holds, when it decoded or was written here
  std::optional<Stamp> bad;          // a file that did not decode, to be kept aside before a save
};

namespace {

// The file's stamp; none when there is no file; `failed` when it cannot be looked at.
std::optional<struct stat> look(const fs::path& path, bool& failed) {
  failed = false;
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) return info;
  if (errno != ENOENT) failed = true;
  return std::nullopt;
}

struct Read {
  enum class Kind { missing, unreadable, read } kind = Kind::missing;
  struct stat info {};
  std::string bytes;
};

// The bytes with the stamp of the very file they came from.
Read readFile(const fs::path& path) {
  Read out;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    out.kind = errno == ENOENT ? Read::Kind::missing : Read::Kind::unreadable;
    if (out.kind == Read::Kind::unreadable && ::stat(path.c_str(), &out.info) != 0) out.kind = Read::Kind::missing;
    return out;
  }
  if (::fstat(fd.get(), &out.info) != 0) {
    out.kind = Read::Kind::unreadable;
    return out;
  }
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.kind = Read::Kind::unreadable;
      return out;
    }
    if (n == 0) break;
    out.bytes.append(buffer, static_cast<size_t>(n));
  }
  out.kind = Read::Kind::read;
  return out;
}

std::optional<Accounts::State> decodeState(const std::string& bytes) {
  try {
    return json::decode<Accounts::State>(bytes);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void standardLog(const std::string& line) {
  std::string out = line + "\n";
  ssize_t ignored = ::write(STDERR_FILENO, out.data(), out.size());
  (void)ignored;
}

}  // namespace

Accounts::Accounts(Path home) : Accounts(std::move(home), Options{}) {}

Accounts::Accounts(Path home, Options options)
    : home_(std::move(home)), options_(std::move(options)), disk_(std::make_unique<Disk>()) {
  if (!options_.clock) options_.clock = Clock::system();
  if (!options_.workspace) options_.workspace = std::make_shared<platform::Workspace>();
  if (!options_.log) options_.log = standardLog;
  Read r = readFile(file());
  if (r.kind == Read::Kind::missing) {
    // A first start: automatic switching waits until the developer turns it on.
    state_.autoSwitch = false;
  } else if (r.kind == Read::Kind::unreadable) {
    disk_->seen = disk_->bad = Stamp::of(r.info);
  } else if (auto decoded = decodeState(r.bytes)) {
    state_ = std::move(*decoded);
    disk_->seen = Stamp::of(r.info);
    disk_->bytes = std::move(r.bytes);
  } else {
    disk_->seen = disk_->bad = Stamp::of(r.info);
  }
  ensureMains(state_);
}

Accounts::~Accounts() = default;

Date Accounts::now() const { return options_.clock->now(); }

fs::path Accounts::stateFolder() const { return Config::directory(home_); }

fs::path Accounts::file() const { return stateFolder() / kFile; }

void Accounts::ensureMains(State& state) {
  for (auto agent : agents) {
    bool has = std::any_of(state.accounts.begin(), state.accounts.end(),
                           [&](const Account& a) { return a.agent == agent && a.id == "main"; });
    if (has) continue;
    Account main;
    main.id = "main";
    main.agent = std::string(agent);
    main.name = std::string(rulesOf(agent).accountName);
    state.accounts.insert(state.accounts.begin(), std::move(main));
  }
}

void Accounts::syncLocked() const {
  fs::path path = file();
  bool failed = false;
  auto info = look(path, failed);
  if (failed) return;
  std::optional<Stamp> now;
  if (info) now = Stamp::of(*info);
  if (now == disk_->seen) return;
  if (!now) {
    // Someone removed the file: this object's state is the last one known, and its next save
    // writes it again.
    disk_->seen.reset();
    disk_->bytes.reset();
    disk_->bad.reset();
    return;
  }
  Read r = readFile(path);
  if (r.kind == Read::Kind::missing) {
    disk_->seen.reset();
    disk_->bytes.reset();
    disk_->bad.reset();
    return;
  }
  Stamp stamp = Stamp::of(r.info);
  disk_->seen = stamp;
  disk_->bytes.reset();
  if (r.kind == Read::Kind::read) {
    if (auto decoded = decodeState(r.bytes)) {
      state_ = std::move(*decoded);
      ensureMains(state_);
      disk_->bytes = std::move(r.bytes);
      disk_->bad.reset();
      return;
    }
  }
  // A file that does not decode replaced a good one: the state last read stays, and the file is
  // kept aside before it is replaced.
  disk_->bad = stamp;
}

void Accounts::saveLocked() {
  std::string bytes = json::encode(state_);
  fs::path folder = stateFolder();
  files::ensureFolder(folder, 0700);
  fs::path path = folder / kFile;
  bool failed = false;
  auto info = look(path, failed);
  std::optional<Stamp> current;
  if (info) current = Stamp::of(*info);
  if (disk_->bad && current == disk_->bad) {
    std::error_code ec;
    if (auto aside = files::moveAside(path, *options_.clock, ec))
      options_.log("Tarnwick could not read " + path.string() + "; it was kept as " + aside->string() +
                   " and the accounts started afresh.");
    disk_->bad.reset();
  } else if (!failed && current == disk_->seen && disk_->bytes && *disk_->bytes == bytes) {
    return;  // the file already says exactly this
  }
  // A failure goes to the caller: `change` puts the state back as it was.
  files::atomicWrite(path, bytes, 0600);
  info = look(path, failed);
  if (info) {
    disk_->seen = Stamp::of(*info);
    disk_->bytes = std::move(bytes);
  } else {
    disk_->seen.reset();
    disk_->bytes.reset();
  }
}

void Accounts::change(const std::function<void(State&)>& f) {
  std::lock_guard lock(mu_);
  fs::path folder = stateFolder();
  try {
    files::ensureFolder(folder, 0700);
  } catch (const std::exception&) {
  }
  // Without the lock file (a folder that cannot be made, a link planted in its place) the change
  // still happens in this object.
  auto held = files::ExclusiveLock::tryOnFile(folder / kLockFile);
  syncLocked();
  State before = state_;
  f(state_);
  try {
    saveLocked();
  } catch (...) {
    // Not on disk, so not made: the next reader finds what the file says.
    state_ = std::move(before);
    throw;
  }
}

void Accounts::removeLeftoverTemporaries(std::chrono::system_clock::time_point before) const {
  std::lock_guard lock(mu_);
  fs::path folder = stateFolder();
  // The command line and the wrapper write the file too, each replacing it only while it holds the
  // lock: under the lock no replace is under way, so each temporary file is a killed writer's. The
  // cut-off still spares a writer that could not open the lock file and wrote without it.
  {
    if (auto held = files::ExclusiveLock::tryOnFile(folder / kLockFile))
      files::removeLeftoverTemporaries(folder, kFile, before);
  }
  auto script = [](std::string_view name) { return name.starts_with("sign-in-") && name.ends_with(".command"); };
  files::removeLeftoverTemporaries(folder / "accounts", script, before);
}

void Accounts::read(const std::function<void(const State&)>& f) const {
  std::lock_guard lock(mu_);
  syncLocked();
  f(state_);
}

Accounts::State Accounts::snapshot() const {
  State copy;
  read([&](const State& s) { copy = s; });
  return copy;
}

// --- choice, usage, environment --------------------------------------------------------------------

std::string Accounts::account(const std::string& agent, const std::optional<std::string>& chat) const {
  State s = snapshot();
  std::string chosen = "main";
  if (auto it = chat ? s.pinned.find(chatKey(agent, *chat)) : s.pinned.end(); it != s.pinned.end()) {
    chosen = it->second;
  } else if (auto a = s.active.find(agent); a != s.active.end()) {
    chosen = a->second;
  }
  auto found = std::find_if(s.accounts.begin(), s.accounts.end(),
                            [&](const Account& a) { return a.agent == agent && a.id == chosen; });
  if (found == s.accounts.end()) {
    chosen = "main";
    found = std::find_if(s.accounts.begin(), s.accounts.end(),
                         [&](const Account& a) { return a.agent == agent && a.id == chosen; });
  }
  if (!s.autoSwitch || found == s.accounts.end()) return chosen;
  Date t = now();
  if (free(*found, t)) return chosen;
  if (auto other = replacement(s.accounts, agent, chosen, t)) return other->id;
  return chosen;
}

std::string Accounts::runningOn(const std::string& agent, const std::string& chat) const {
  if (options_.chats) {
    for (const auto& record : options_.chats->records()) {
      if (record.agent != agent || record.sessionID != chat) continue;
      if (record.account) return *record.account;
      if (auto running = options_.chats->cachedRunningAccount(record)) return *running;
      break;
    }
  }
  return account(agent, chat);
}

std::optional<double> Accounts::usage(const std::string& agent, const std::string& account, Date now) const {
  if (!rulesOf(agent).statusLineLimits) return std::nullopt;
  auto saved = ClaudeStatusLine::saved(home_, account);
  if (!saved) return std::nullopt;
  double highest = 0;
  for (const auto& [name, window] : saved->windows) {
    if (window.resets && *window.resets <= now) continue;
    highest = std::max(highest, window.used);
  }
  return highest;
}

bool Accounts::free(const Account& account, Date now) const {
  if (!account.limitedUntil || *account.limitedUntil <= now) return true;
  if (!rulesOf(account.agent).statusLineLimits) return false;
  auto saved = ClaudeStatusLine::saved(home_, account.id);
  if (!saved) return false;
  if (now.secondsSince(saved->at) >= kFreshStatus) return false;
  auto used = usage(account.agent, account.id, now);
  return used && *used < 100;
}

std::optional<Accounts::Account> Accounts::roomiest(
    const std::vector<Account>& accounts, const std::function<std::optional<double>(const std::string&)>& usage) {
  std::vector<std::pair<const Account*, std::optional<double>>> open;
  for (const auto& a : accounts) {
    auto used = usage(a.id);
    if (!used || *used < 100) open.emplace_back(&a, used);
  }
  std::vector<std::pair<const Account*, double>> known;
  for (const auto& [a, used] : open)
    if (used && *used < 95) known.emplace_back(a, *used);
  if (!known.empty()) {
    // The busiest account that still has more than 5 percent left is used up first.
    std::stable_sort(known.begin(), known.end(), [](const auto& x, const auto& y) { return x.second > y.second; });
    return *known.front().first;
  }
  for (const auto& [a, used] : open)
    if (!used) return *a;
  if (!open.empty()) return *open.front().first;
  return std::nullopt;
}

std::optional<Accounts::Account> Accounts::replacement(const std::vector<Account>& accounts, const std::string& agent,
                                                       const std::string& limited, Date now) const {
  std::vector<Account> candidates;
  for (const auto& a : accounts)
    if (a.agent == agent && a.id != limited && a.signedIn && free(a, now)) candidates.push_back(a);
  auto usageOf = [&](const std::string& id) { return usage(agent, id, now); };
  return roomiest(candidates, usageOf);
}

std::map<std::string, std::string> Accounts::environment(const std::string& agent, const std::string& account) const {
  auto dir = folder(agent, account);
  if (!dir) return {};
  const AgentKind* kind = AgentKind::named(agent);
  auto variable = kind ? kind->accountVariable() : std::nullopt;
  if (!variable) return {};
  kind->refreshAccountFolder(home_, *dir);
  return {{std::string(*variable), dir->string()}};
}

// --- the phone's view ------------------------------------------------------------------------------

Accounts::View Accounts::view(Date now) const {
  State s = snapshot();
  std::map<std::string, std::string> current;
  for (const auto& a : s.accounts)
    if (!current.count(a.agent)) current[a.agent] = account(a.agent, std::nullopt);

  std::vector<std::pair<std::string, std::string>> live;
  if (options_.chats) {
    for (const auto& record : options_.chats->records()) {
      if (!record.sessionID) continue;
      std::optional<std::string> on = record.account;
      if (!on) on = options_.chats->cachedRunningAccount(record);
      if (!on) on = account(record.agent, record.sessionID);
      live.emplace_back(record.agent, *on);
    }
  }

  View v;
  v.autoSwitch = s.autoSwitch;
  v.autoContinue = s.autoContinue;
  for (const auto& a : s.accounts) {
    View::Item item;
    item.id = a.id;
    item.agent = a.agent;
    item.name = a.name;
    item.plan = a.plan;
    // The default installation counts as signed in until a status check says otherwise.
    item.signedIn = a.signedIn || (a.id == "main" && !a.checkedAt);
    item.active = current[a.agent] == a.id;
    item.main = a.id == "main";
    if (a.limitedUntil && *a.limitedUntil > now) item.limitedUntil = a.limitedUntil;
    item.used = usage(a.agent, a.id, now);
    item.chatsNow = std::count(live.begin(), live.end(), std::pair(a.agent, a.id));
    v.accounts.push_back(std::move(item));
  }
  for (const auto& p : s.paused) {
    // A limit pause is due a minute after the reset; the phone shows the reset itself.
    Date until = p.reason == "limit" ? p.until.addingSeconds(-60) : p.until;
    v.paused.push_back({p.agent, p.chat, p.account, p.reason, until});
  }
  return v;
}

}  // namespace tarnwick
