#include "projects/Sites.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <ctime>
#include <set>
#include <system_error>

#include "base/FileLock.hpp"
#include "base/Files.hpp"
#include "base/InParallel.hpp"
#include "base/Json.hpp"
#include "base/Text.hpp"
#include "client/Outbound.hpp"
#include "core/Config.hpp"
#include "core/ServiceError.hpp"

namespace tarnwick {

namespace fs = std::filesystem;

namespace sitesFile {

bool idByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

fs::path fileIn(const fs::path& home) { return Config::directory(home) / "sites.json"; }

// Writes a list that has passed the checks; the lock is held and the current file was found sound.
void replaceWith(const fs::path& folder, const std::vector<SavedSite>& list) {
  fs::path file = folder / "sites.json";
  std::string bytes = json::encode(list);
  // The encoding may come out longer than what was received (escaped "/"): held to the same limit.
  if (bytes.size() > Sites::kMaxFileBytes) throw ServiceError::badRequest();
  files::atomicWrite(file, bytes, 0600);
  // atomicWrite creates the file 0600; a narrower umask is widened back to it.
  ::chmod(file.c_str(), 0600);
}

bool isLocalHost(std::string_view host) {
  return host.starts_with("127.") || host == "localhost" || host == "::1" || host == "[::1]";
}

// What the file was when it was read. The same identity, size and times mean the same bytes once the
// file had settled before it was read: a write in place within one tick of the file system's clock
// can keep the times it found, and a replacement can reuse a freed inode.
struct Stamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{}, changed{};
  bool operator==(const Stamp& o) const {
    return device == o.device && inode == o.inode && size == o.size && modified.tv_sec == o.modified.tv_sec &&
           modified.tv_nsec == o.modified.tv_nsec && changed.tv_sec == o.changed.tv_sec &&
           changed.tv_nsec == o.changed.tv_nsec;
  }
};

// The stamp of a regular file; nothing for anything else (missing, a link, a FIFO), which is read
// afresh every time.
std::optional<Stamp> stampOf(const struct stat& info) {
  if (!S_ISREG(info.st_mode)) return std::nullopt;
  return Stamp{info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim};
}

std::optional<Stamp> stampOf(const fs::path& file) {
  struct stat info {};
  if (::lstat(file.c_str(), &info) != 0) return std::nullopt;
  return stampOf(info);
}

// Changed more than two seconds ago by the wall clock the file system stamps with.
bool settled(const Stamp& stamp) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const time_t latest = std::max(stamp.modified.tv_sec, stamp.changed.tv_sec);
  return now.tv_sec - latest > 2;
}

}  // namespace sitesFile

struct Sites::KeptDefinitions {
  sitesFile::Stamp stamp;
  std::vector<SavedSite> list;
};

// --- URLs ------------------------------------------------------------------------------------------

namespace sites {

std::optional<UrlParts> parseUrl(std::string_view text) {
  // No white space, controls or characters a URL must escape.
  for (unsigned char c : text)
    if (c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' || c == '{' ||
        c == '|' || c == '}')
      return std::nullopt;
  UrlParts parts;
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view scheme = text.substr(0, colon);
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(scheme[0])) return std::nullopt;
  for (char c : scheme)
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return std::nullopt;
  parts.scheme = std::string(scheme);
  std::string_view rest = text.substr(colon + 1);
  if (!rest.starts_with("//")) return parts;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    parts.hasUser = true;
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  bool hasPort = false;
  if (authority.starts_with("[")) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port = after.substr(1);
      hasPort = true;
    }
  } else if (size_t c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
    hasPort = true;
  }
  if (host.find_first_of("[]") != std::string_view::npos && !host.starts_with("[")) return std::nullopt;
  parts.host = std::string(host);
  if (hasPort && !port.empty()) {
    if (port.size() > 9) return std::nullopt;
    long value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    parts.port = value;
  }
  return parts;
}

}  // namespace sites

// --- the saved list ----------------------------------------------------------------------------------

Sites::Scan::Scan(Executor strand) : done(std::move(strand), asio::steady_timer::time_point::max()) {}

Sites::Sites(Executor executor, Executor blocking, fs::path home, std::shared_ptr<Clock> clock, Source source,
             Probe probe, std::optional<CancelToken> stop)
    : Actor(std::move(executor)),
      blocking_(std::move(blocking)),
      home_(std::move(home)),
      clock_(std::move(clock)),
      source_(std::move(source)),
      probe_(std::move(probe)) {
  if (!source_) source_ = [uid = ::getuid()] { return scanListeners(uid); };
  if (!probe_) probe_ = [stop = std::move(stop)](const LocalListener& listener) { return isHTTP(listener, stop); };
}

bool Sites::valid(const SavedSite& site) {
  if (site.id.empty() || site.id.size() > kMaxIdBytes) return false;
  if (!std::all_of(site.id.begin(), site.id.end(), sitesFile::idByte)) return false;
  if (text::trimWhitespaceAndNewlines(site.name).empty()) return false;
  if (!text::withinLimit(site.name, kMaxNameCharacters)) return false;
  auto url = sites::parseUrl(site.url);
  if (!url) return false;
  std::string scheme = text::lower(url->scheme);
  if (scheme != "http" && scheme != "https") return false;
  if (!url->host || url->host->empty() || url->hasUser) return false;
  if (url->port && (*url->port < 1 || *url->port > 65535)) return false;
  return true;
}

std::vector<SavedSite> Sites::decode(std::string_view data) {
  if (data.size() > kMaxFileBytes) throw ServiceError::badRequest();
  auto list = json::decode<std::vector<SavedSite>>(data);
  if (list.size() > kMaxSites) throw ServiceError::badRequest();
  std::set<std::string_view> ids;
  for (const auto& site : list) ids.insert(site.id);
  if (ids.size() != list.size()) throw ServiceError::badRequest();
  for (const auto& site : list)
    if (!valid(site)) throw ServiceError::badRequest();
  return list;
}

std::vector<SavedSite> Sites::readDefinitions(const fs::path& home) {
  fs::path file = sitesFile::fileIn(home);
  struct stat info {};
  if (::lstat(file.c_str(), &info) != 0) {
    if (errno == ENOENT) return {};
    throw std::system_error(errno, std::generic_category(), file.string());
  }
  if (S_ISLNK(info.st_mode)) {
    // A link whose target is missing counts as nothing there.
    struct stat target {};
    if (::stat(file.c_str(), &target) != 0 && errno == ENOENT) return {};
    throw ServiceError::badRequest();
  }
  // Past the limit it is refused whatever it holds, so it is not read into memory first.
  if (S_ISREG(info.st_mode) && static_cast<uint64_t>(info.st_size) > kMaxFileBytes) throw ServiceError::badRequest();
  std::optional<std::string> bytes = files::read(file);
  if (!bytes) return {};
  return decode(*bytes);
}

void Sites::writeDefinitions(const fs::path& home, std::string_view data) {
  std::vector<SavedSite> list = decode(data);
  fs::path folder = Config::directory(home);
  files::ensureFolder(folder);
  // The service's changes and the command line's save-sites each read and rewrite the list.
  auto lock = files::ExclusiveLock::onFile(folder / "sites.lock");
  // A current file that is a link, does not read or fails the checks blocks the replacement.
  readDefinitions(home);
  sitesFile::replaceWith(folder, list);
}

void Sites::changeDefinitions(const fs::path& home, const std::function<void(std::vector<SavedSite>&)>& change) {
  fs::path folder = Config::directory(home);
  files::ensureFolder(folder);
  // The service's changes and the command line's save-sites each read and rewrite the list.
  auto lock = files::ExclusiveLock::onFile(folder / "sites.lock");
  std::vector<SavedSite> list = readDefinitions(home);
  change(list);
  // Encoded and validated anew, as every list that is written.
  std::string bytes = json::encode(list);
  sitesFile::replaceWith(folder, decode(bytes));
}

asio::awaitable<std::vector<SavedSite>> Sites::definitions() {
  auto saved = co_await savedList();
  co_return *saved;
}

asio::awaitable<std::shared_ptr<const std::vector<SavedSite>>> Sites::savedList() {
  const fs::path file = sitesFile::fileIn(home_);
  // A look at the file costs less than a hop to the pool and back, which is what a read costs most.
  struct stat info {};
  std::optional<sitesFile::Stamp> now;
  if (::lstat(file.c_str(), &info) == 0) {
    now = sitesFile::stampOf(info);
  } else if (errno == ENOENT) {
    co_return std::make_shared<std::vector<SavedSite>>();
  }
  std::shared_ptr<const KeptDefinitions> kept;
  {
    std::lock_guard guard(keptLock_);
    kept = definitions_;
  }
  if (kept && now && *now == kept->stamp) co_return std::shared_ptr<const std::vector<SavedSite>>(kept, &kept->list);
  auto read = [file, home = home_]() -> std::pair<std::vector<SavedSite>, std::optional<sitesFile::Stamp>> {
    auto before = sitesFile::stampOf(file);
    auto list = readDefinitions(home);
    auto after = sitesFile::stampOf(file);
    // Kept only when nothing changed it while it was read and it had settled before.
    if (before && after && *before == *after && sitesFile::settled(*before)) return {std::move(list), before};
    return {std::move(list), std::nullopt};
  };
  auto got = co_await offload(blocking_, std::move(read));
  if (!got.second) co_return std::make_shared<std::vector<SavedSite>>(std::move(got.first));
  auto fresh = std::make_shared<KeptDefinitions>();
  fresh->stamp = *got.second;
  fresh->list = std::move(got.first);
  {
    std::lock_guard guard(keptLock_);
    definitions_ = fresh;
  }
  co_return std::shared_ptr<const std::vector<SavedSite>>(fresh, &fresh->list);
}

asio::awaitable<void> Sites::saveDefinitions(std::string data) {
  auto write = [home = home_, data = std::move(data)] { writeDefinitions(home, data); };
  co_await offload(blocking_, std::move(write));
}

asio::awaitable<void> Sites::add(SavedSite site) {
  if (!valid(site)) throw ServiceError::badRequest();
  auto change = [home = home_, site = std::move(site)] {
    changeDefinitions(home, [&](std::vector<SavedSite>& list) {
      std::erase_if(list, [&](const SavedSite& s) { return s.id == site.id; });
      list.push_back(site);
    });
  };
  co_await offload(blocking_, std::move(change));
}

asio::awaitable<void> Sites::remove(std::string id) {
  auto change = [home = home_, id = std::move(id)] {
    changeDefinitions(home, [&](std::vector<SavedSite>& list) {
      std::erase_if(list, [&](const SavedSite& s) { return s.id == id; });
    });
  };
  co_await offload(blocking_, std::move(change));
}

// --- the listing ---------------------------------------------------------------------------------------

SitePreview Sites::rowOf(const SavedSite& site) {
  auto url = sites::parseUrl(site.url);
  std::string host = url && url->host ? text::lower(*url->host) : std::string();
  bool local = sitesFile::isLocalHost(host);
  SitePreview row;
  row.id = site.id;
  row.name = site.name;
  row.project = site.project;
  row.chat = site.chat;
  if (!local) row.url = site.url;
  if (url && url->port) row.port = *url->port;
  row.state = local ? "localOnly" : "saved";
  row.saved = true;
  return row;
}

std::vector<SitePreview> Sites::serverRows(const std::vector<SavedSite>& saved,
                                           const std::vector<LocalListener>& discovered, const Config& config) {
  std::optional<std::string> publicHost;
  if (config.publicURL) {
    auto url = sites::parseUrl(*config.publicURL);
    if (url && url->host && !url->host->empty()) publicHost = url->host;
  }
  std::set<long> covered;
  if (publicHost) {
    for (const auto& site : saved) {
      auto url = sites::parseUrl(site.url);
      if (url && url->host == publicHost && url->port) covered.insert(*url->port);
    }
  }
  std::vector<SitePreview> rows;
  for (const auto& server : discovered) {
    if (server.port == config.port || covered.contains(server.port)) continue;
    SitePreview row;
    row.id = "port-" + std::to_string(server.port);
    row.name = server.process + " \u00b7 " + std::to_string(server.port);
    if (publicHost && !server.localOnly && publicHost->ends_with(".ts.net"))
      row.url = "http://" + *publicHost + ":" + std::to_string(server.port);
    row.port = server.port;
    row.state = server.localOnly ? "localOnly" : "detected";
    row.saved = false;
    rows.push_back(std::move(row));
  }
  return rows;
}

asio::awaitable<SiteListing> Sites::listing(Config config) {
  auto saved = co_await savedList();
  SiteListing listing;
  for (const auto& site : *saved) listing.sites.push_back(rowOf(site));
  // A fresh discovery is answered here, on the caller's thread; only a scan goes to the strand.
  std::shared_ptr<const Discovered> found = freshDiscovery();
  if (!found) {
    try {
      auto servers = co_await onStrand(discoveredHere());
      found = std::move(servers);
    } catch (const Cancelled&) {
      throw;
    } catch (...) {  // expected: a failed discovery is told in the listing, never as an error
    }
  }
  if (!found) {
    listing.discoveryProblem = std::string(kDiscoveryProblem);
    co_return listing;
  }
  auto rows = serverRows(*saved, found->listeners, config);
  for (auto& row : rows) listing.sites.push_back(std::move(row));
  co_return listing;
}

// --- discovery -----------------------------------------------------------------------------------------

std::shared_ptr<const Sites::Discovered> Sites::freshDiscovery() const {
  std::shared_ptr<const Discovered> kept;
  {
    std::lock_guard guard(keptLock_);
    kept = discovered_;
  }
  if (kept && clock_->now().secondsSince(kept->at) < kFreshSeconds) return kept;
  return nullptr;
}

asio::awaitable<std::shared_ptr<const Sites::Discovered>> Sites::discoveredHere() {
  if (auto fresh = freshDiscovery()) co_return fresh;
  std::shared_ptr<Scan> scan = scanning_;
  if (!scan) {
    scan = std::make_shared<Scan>(strand());
    scanning_ = scan;
    // Not tied to this caller: the scan finishes and fills the cache even when every caller left.
    asio::co_spawn(strand(), discover(shared_from_this(), scan), asio::detached);
  }
  struct Waiting {
    std::atomic<size_t>& count;
    ~Waiting() { --count; }
  };
  ++waiting_;
  Waiting waiting{waiting_};
  while (!scan->finished) {
    std::error_code ec;
    co_await scan->done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    auto state = co_await asio::this_coro::cancellation_state;
    if (!scan->finished && state.cancelled() != asio::cancellation_type::none) throw Cancelled();
  }
  if (scan->failure) std::rethrow_exception(scan->failure);
  co_return scan->result;
}

asio::awaitable<void> Sites::discover(std::shared_ptr<Sites> self, std::shared_ptr<Scan> scan) {
  try {
    auto found = co_await self->discovery();
    auto result = std::make_shared<Discovered>();
    result->at = self->clock_->now();
    result->listeners = std::move(found);
    scan->result = result;
    {
      std::lock_guard guard(self->keptLock_);
      self->discovered_ = std::move(result);
    }
  } catch (...) {
    scan->failure = std::current_exception();
  }
  scan->finished = true;
  if (self->scanning_ == scan) self->scanning_.reset();
  scan->done.cancel();
}

asio::awaitable<std::vector<LocalListener>> Sites::discovery() {
  Source source = source_;
  auto listeners = co_await offload(blocking_, std::move(source));
  std::vector<LocalListener> asked = sites::candidates(listeners);
  std::vector<LocalListener> found;
  for (size_t from = 0; from < asked.size(); from += kProbeBatch) {
    size_t count = std::min(kProbeBatch, asked.size() - from);
    auto batch = std::make_shared<std::vector<LocalListener>>(asked.begin() + from, asked.begin() + from + count);
    auto job = [batch, probe = probe_](size_t i) { return probe((*batch)[i]); };
    auto answers = co_await inParallel<bool>(blocking_, count, kProbeBatch, std::move(job));
    for (size_t i = 0; i < count; ++i)
      if (answers[i] && *answers[i]) found.push_back((*batch)[i]);
  }
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.port < b.port; });
  co_return found;
}

std::vector<LocalListener> Sites::scanListeners(uid_t uid, const fs::path& proc) {
  auto sockets = platform::Listeners::scan(uid, proc);
  return sites::listenersOf(sockets);
}

std::string Sites::probeAuthority(const LocalListener& listener) {
  std::string host = listener.address;
  if (host.starts_with("[")) host.erase(0, 1);
  if (host.ends_with("]")) host.pop_back();
  if (host == "*" || host == "0.0.0.0") host = "127.0.0.1";
  if (host == "::") host = "::1";
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + std::to_string(listener.port);
}

bool Sites::isHTTP(const LocalListener& listener, std::optional<CancelToken> stop) {
  outbound::Request request;
  request.cancel = std::move(stop);
  request.url = "http://" + probeAuthority(listener) + "/";
  request.method = "HEAD";
  request.protocols = "http";
  request.timeout = std::chrono::milliseconds(2000);
  request.idleTimeout = std::chrono::milliseconds(1500);
  try {
    outbound::Response response = outbound::perform(request);
    return response.status != 101 && response.status != 426;
  } catch (...) {  // expected: no answer, a time-out or a broken answer is no HTTP server
    return false;
  }
}

}  // namespace tarnwick
