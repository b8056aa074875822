#pragma once
// The phone's list of development previews: the links saved in ~/.tarnwick/sites.json and the
// development servers found running here. Every writer of the list, the command line included, holds
// an flock on ~/.tarnwick/sites.lock across its read and its write; readers take none (the file is
// replaced atomically). Discovery is per object: each Sites keeps its own cache and runs at most one
// scan at a time, so the tunnel's object and the router's share nothing.
#include <sys/types.h>

#include <array>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Actor.hpp"
#include "base/Date.hpp"
#include "base/JsonFields.hpp"
#include "client/CancelToken.hpp"
#include "platform/Listeners.hpp"

namespace tarnwick {

// One listening TCP port as discovery reports it.
struct LocalListener {
  int port = 0;
  std::string process;     // the command name of the process holding it
  bool localOnly = false;  // on an address the phone cannot reach (no wildcard, not 100.64.0.0/10)
  std::string address;     // as lsof writes it, lower case: "127.0.0.1", "[::1]", "*", …
  bool operator==(const LocalListener&) const = default;
};

namespace sites {

// Ports never listed: remote logins, name service, printing, databases, this service and its
// neighbours, debuggers.
inline constexpr std::array<int, 14> kExcludedPorts = {22,   53,   631,  3306, 5432, 6379, 7317,
                                                       7318, 7319, 8443, 8444, 9222, 9443, 27017};
// At most this many servers are asked whether they speak HTTP, the lowest ports first.
inline constexpr size_t kMostProbed = 16;

// Whether a process name looks like a development server's: lower-cased, "go" exactly, or holding
// one of the usual runtimes' and servers' words.
bool isDevelopmentServer(std::string_view process);
// "*", "0.0.0.0", "[::]" or "::".
bool isWildcard(std::string_view address);
// Whether a dotted address lies in 100.64.0.0/10, where Tailscale gives this machine its address.
bool inTailscaleRange(std::string_view address);

// One listener per port, in ascending port: the first socket read for a port stays, unless a later
// one for it is reachable while the one held is local only.
std::vector<LocalListener> listenersOf(const std::vector<platform::Listeners::Socket>& sockets);
// The listeners worth probing, in order: development servers on ports not excluded, the first
// kMostProbed of them.
std::vector<LocalListener> candidates(const std::vector<LocalListener>& listeners);

// The components of a URL the site rules look at; nothing when the text is no URL.
struct UrlParts {
  std::string scheme;
  bool hasUser = false;  // a user name or password before "@"
  std::optional<std::string> host;
  std::optional<long> port;  // the explicit port, as written (range unchecked)
};
std::optional<UrlParts> parseUrl(std::string_view text);

}  // namespace sites

// One saved link.
struct SavedSite {
  std::string id;
  std::string name;
  std::string url;
  std::optional<std::string> project;
  std::optional<std::string> chat;
  bool operator==(const SavedSite&) const = default;
  static constexpr auto jsonFields = json::fields(
      json::field("id", &SavedSite::id), json::field("name", &SavedSite::name), json::field("url", &SavedSite::url),
      json::field("project", &SavedSite::project), json::field("chat", &SavedSite::chat));
};

// One row of the phone's list.
struct SitePreview {
  std::string id;
  std::string name;
  std::optional<std::string> project;
  std::optional<std::string> url;
  std::optional<int64_t> port;
  std::string state;  // "saved", "detected" or "localOnly"
  bool saved = false;
  std::optional<std::string> chat;
  bool operator==(const SitePreview&) const = default;
  static constexpr auto jsonFields =
      json::fields(json::field("id", &SitePreview::id), json::field("name", &SitePreview::name),
                   json::field("project", &SitePreview::project), json::field("url", &SitePreview::url),
                   json::field("port", &SitePreview::port), json::field("state", &SitePreview::state),
                   json::field("saved", &SitePreview::saved), json::field("chat", &SitePreview::chat));
};

struct SiteListing {
  std::vector<SitePreview> sites;
  std::optional<std::string> discoveryProblem;
  static constexpr auto jsonFields = json::fields(json::field("sites", &SiteListing::sites),
                                                  json::field("discoveryProblem", &SiteListing::discoveryProblem));
};

struct Config;

class Sites : public Actor, public std::enable_shared_from_this<Sites> {
 public:
  // Blocking: the listening sockets of the user, one per port in ascending port; throws when they
  // cannot be read. Run on the blocking pool.
  using Source = std::function<std::vector<LocalListener>()>;
  // Blocking: whether the listener answers as an HTTP server. Never throws. Run on the blocking pool.
  using Probe = std::function<bool(const LocalListener&)>;

  static constexpr size_t kMaxFileBytes = 262'144;
  static constexpr size_t kMaxSites = 100;
  static constexpr size_t kMaxIdBytes = 100;
  static constexpr size_t kMaxNameCharacters = 150;
  static constexpr double kFreshSeconds = 10;
  static constexpr size_t kProbeBatch = 4;
  static constexpr std::string_view kDiscoveryProblem =
      "Couldn't discover sites on your Mac. Saved links are still available.";

  // `home` holds .tarnwick; `blocking` runs the file work, the scan and the probes. No source: the
  // sockets of this process's real user; no probe: isHTTP, ended early once `stop` is cancelled (the
  // service's stop does not wait for a server that never answers). Touches no file.
  Sites(Executor executor, Executor blocking, std::filesystem::path home, std::shared_ptr<Clock> clock,
        Source source = {}, Probe probe = {}, std::optional<CancelToken> stop = std::nullopt);

  // --- the saved list (synchronous forms for the command line's own process) ----------------------
  // The site check: id of 1...100 ASCII letters, digits, "-" and "_"; a name not blank and at most
  // 150 characters; an http or https URL with a host, no user and a port absent or 1...65535.
  static bool valid(const SavedSite& site);
  // The validated list of `data`, checked in order: size, decoding (DecodeError), count, duplicate
  // ids, each site (ServiceError::badRequest).
  static std::vector<SavedSite> decode(std::string_view data);
  // The stored list; a missing file is an empty one, a link is badRequest.
  static std::vector<SavedSite> readDefinitions(const std::filesystem::path& home);
  // Validates `data` and replaces the file with it encoded anew, under the writers' lock, once the
  // current file has been read and found sound.
  static void writeDefinitions(const std::filesystem::path& home, std::string_view data);
  // Reads, changes with `change` and writes the list under the writers' lock.
  static void changeDefinitions(const std::filesystem::path& home,
                                const std::function<void(std::vector<SavedSite>&)>& change);

  asio::awaitable<std::vector<SavedSite>> definitions();
  asio::awaitable<void> saveDefinitions(std::string data);
  // Adds the link at the end, or moves the link with its id there, replaced.
  asio::awaitable<void> add(SavedSite site);
  // Removes the links with that id; none is no failure (the list is written again).
  asio::awaitable<void> remove(std::string id);
  // The saved rows, then the discovered servers' rows; a failed discovery is told in the listing.
  asio::awaitable<SiteListing> listing(Config config);
  // How many callers wait for the discovery running now: tests hold a scan until all have joined it.
  size_t waitingForScan() const { return waiting_.load(); }

  // --- the rules of the listing ---------------------------------------------------------------------
  // A saved link's row.
  static SitePreview rowOf(const SavedSite& site);
  // The servers' rows after the saved ones: the service's own port and the ports the saved links
  // on the public host cover are left out.
  static std::vector<SitePreview> serverRows(const std::vector<SavedSite>& saved,
                                             const std::vector<LocalListener>& discovered, const Config& config);

  // --- the default source and probe (blocking) --------------------------------------------------------
  static std::vector<LocalListener> scanListeners(uid_t uid, const std::filesystem::path& proc = "/proc");
  // One HEAD request to the listener's address (a wildcard asked on loopback), no proxy, no redirect
  // followed, 1.5 s idle and 2 s in all: true for any HTTP answer but 101 and 426; false once `stop`
  // is cancelled.
  static bool isHTTP(const LocalListener& listener, std::optional<CancelToken> stop = std::nullopt);
  // The address isHTTP asks, without its scheme and path: "127.0.0.1:3000", "[::1]:5173".
  static std::string probeAuthority(const LocalListener& listener);

 private:
  // A discovery's result and when it was had.
  struct Discovered {
    Date at;
    std::vector<LocalListener> listeners;
  };
  // One discovery, shared by every caller that arrives while it runs.
  struct Scan {
    explicit Scan(Executor strand);
    asio::steady_timer done;  // cancelled once the result is in
    bool finished = false;
    std::shared_ptr<const Discovered> result;
    std::exception_ptr failure;
  };

  // The saved list as last read, with the file's identity, size and times then.
  struct KeptDefinitions;

  // The saved list: from the copy kept when the file is still the one read, else read on the
  // blocking pool (and kept when it has settled).
  asio::awaitable<std::shared_ptr<const std::vector<SavedSite>>> savedList();
  // The cached discovery when it is fresh, from any thread.
  std::shared_ptr<const Discovered> freshDiscovery() const;
  // Runs on the strand.
  asio::awaitable<std::shared_ptr<const Discovered>> discoveredHere();
  static asio::awaitable<void> discover(std::shared_ptr<Sites> self, std::shared_ptr<Scan> scan);
  asio::awaitable<std::vector<LocalListener>> discovery();

  Executor blocking_;
  std::filesystem::path home_;
  std::shared_ptr<Clock> clock_;
  Source source_;
  Probe probe_;
  // A cached listing is answered on the caller's thread, with no hop to the strand or the blocking
  // pool: the last discovery and the saved list as read are shared behind this lock, written on the
  // strand and the pool and read by any caller.
  mutable std::mutex keptLock_;
  std::shared_ptr<const Discovered> discovered_;
  std::shared_ptr<const KeptDefinitions> definitions_;
  // Touched on the strand only.
  std::shared_ptr<Scan> scanning_;
  std::atomic<size_t> waiting_{0};
};

}  // namespace tarnwick
