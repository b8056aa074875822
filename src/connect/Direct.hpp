#pragma once
// The tunnel manager of the service: reads the tunnel settings, holds this computer's device identity
// and the pinned phone keys, keeps the tunnel's event log (the newest 50 lines in memory, every line in
// "connect.log") and answers what the API asks about the tunnel.
//
// The log file takes one O_APPEND write per line, never under the manager's lock; a line that would
// take it past the size limit first moves it to "connect.log.1" (one old file kept), so remote input
// cannot grow the disk without bound.
#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/Actor.hpp"
#include "base/Date.hpp"
#include "base/Json.hpp"
#include "client/CancelToken.hpp"
#include "connect/AccountSummary.hpp"
#include "connect/EndpointEvent.hpp"
#include "connect/PeerStore.hpp"

namespace tarnwick {
class Store;
namespace platform {
class NetWatch;
class WakeWatch;
}  // namespace platform
}  // namespace tarnwick

namespace tarnwick::connect {

class AccountClient;
class DeviceIdentity;
class MacEndpoint;
class Rtc;
class RtcContext;
class SignalingClient;

// One row of the development-site listing, as far as the tunnel looks at it.
struct SiteRow {
  bool saved = false;
  std::string state;  // "saved", "detected", "localOnly"
  std::optional<int64_t> port;
};
// The current site listing; throws when it cannot be made.
using SiteListingSource = std::function<asio::awaitable<std::vector<SiteRow>>()>;

// A published build of this computer behind an install link.
struct LocalBuild {
  std::filesystem::path file;  // the .ipa
  std::string bundle;
  std::string version;
  std::string title;
};
// The local build behind an install link; throws (ServiceError::notFound for a link it does not know).
using BuildLookup = std::function<asio::awaitable<LocalBuild>(std::string installURL)>;

class Direct : public std::enable_shared_from_this<Direct> {
 public:
  struct Settings {
    std::string signaling;
    std::vector<std::string> ice;
    std::optional<bool> enabled;
    // The maker's service and two public STUN servers, tunnel on.
    static Settings standard();
    bool operator==(const Settings&) const = default;
  };

  struct Status {
    bool enabled = false;
    std::optional<std::string> macID;
    std::optional<std::string> macKey;  // Base64 of the X9.63 key
    std::optional<bool> hardwareKey;
    std::optional<std::string> signaling;
    std::vector<PeerStore::Pinned> phones;
    std::vector<std::string> recent;
    std::optional<int64_t> live;
    std::optional<double> lastLink;  // seconds since 1970
    json::Value toJson() const;
  };

  struct Details {
    std::string macID;
    std::string macKey;
    std::string signaling;
    std::vector<std::string> ice;
    json::Value toJson() const;
  };

  static constexpr size_t kSettingsMaxBytes = 64 << 10;
  static constexpr size_t kTail = 50;
  static constexpr uint64_t kLogLimit = 4 << 20;
  static constexpr double kSitePeriod = 10;
  static constexpr double kTurnRefresh = 21'600;
  static constexpr double kTurnRetry = 300;
  static constexpr double kAccountLife = 30;
  static constexpr double kRelayLife = 480;
  // How long an accepted account-pairing proof is remembered: past its window either side.
  static constexpr double kProofMemory = 240;

  struct Options {
    std::shared_ptr<Clock> clock;  // the system's when empty
    uint64_t logLimit = kLogLimit;
    // The account calls and the uploads; without one there is no account (every summary absent).
    std::optional<Executor> blocking;
    std::optional<CancelToken> stop;
    // Where the watchers run; the blocking executor's when absent.
    std::optional<Executor> io;
    std::chrono::milliseconds accountTimeout{20'000};
    // The uploads; one on the settings' signaling address when absent and there is a blocking pool.
    std::shared_ptr<const SignalingClient> signaling;
  };

  // The settings in "<home>/.tarnwick/connect.json": the standard ones when the file is missing or
  // cannot be read; nothing when it does not decode (not an object, "signaling" not text, "ice" not
  // an array of texts, "enabled" not a boolean), is larger than 64 KiB, turns the tunnel off, or names
  // a signaling address that is no URL.
  static std::optional<Settings> settings(const std::filesystem::path& home);

  Direct(std::filesystem::path home, Settings settings, std::shared_ptr<const DeviceIdentity> identity,
         std::shared_ptr<PeerStore> peers, Options options);
  ~Direct();

  // What the running tunnel needs of the service.
  struct Runtime {
    Executor io;        // the endpoint's strands
    Executor blocking;  // the signaling exchanges
    uint16_t forwardPort = 0;
    std::shared_ptr<Store> store;  // pairing codes and their attempts
    std::optional<CancelToken> stop;
    // The WebRTC back end; none: GStreamer's webrtcbin.
    std::function<std::unique_ptr<Rtc>()> rtc;
    std::shared_ptr<Clock> clock;
    uint64_t logLimit = kLogLimit;
  };
  // The service's tunnel: nothing when the settings turn it off (or WebRTC cannot be loaded, said on
  // standard error); throws when the device identity can be neither loaded nor made.
  static std::shared_ptr<Direct> make(const std::filesystem::path& home, Runtime runtime);

  // Starts listening (reopened after every wake from sleep) and logs it. Once.
  void start();
  // Ends the listen loop, closes every peer and pipe, and stops the WebRTC back end (its thread
  // joined).
  asio::awaitable<void> stop();
  // Revokes every key pinned for the store's phone `phoneID`, one log line each; failures ignored.
  // The sealed saves run on the blocking pool.
  asio::awaitable<void> revoke(std::string phoneID);
  // Revokes one pinned key (closing its peer) on the blocking pool; throws the save's failure.
  asio::awaitable<void> revokeKey(std::string deviceId);
  // Pins a phone key on the blocking pool; throws the save's failure.
  asio::awaitable<void> pin(std::string publicKey, std::string name, std::optional<std::string> phoneID);

  // --- sites, relay servers, the account and links ---------------------------------------------

  // Lets "site:<port>" channels reach the ports the listing allows (discovered servers and saved
  // sites of this computer, never the service's own port), refreshed every 10 s. Once, after start().
  void watchSites(SiteListingSource sites, uint16_t servicePort);
  // The ports a listing allows.
  static std::set<uint16_t> sitePortsOf(const std::vector<SiteRow>& rows, uint16_t servicePort);
  bool allowsSitePort(uint16_t port) const;

  // A new account client on the signaling address with this computer's identity.
  AccountClient account() const;
  // The account summary, cached for 30 s (failures too); nothing when not signed in or unreachable.
  asio::awaitable<std::optional<AccountSummary>> accountSummary(bool fresh);
  void forgetAccountCache();
  // Whether the device id is a phone ("iphone") of the signed-in account; a cached answer is trusted
  // only when it says yes.
  asio::awaitable<bool> isAccountPhone(std::string id);
  // Remembers an accepted account-pairing proof for 240 s; false when the same one was seen.
  bool takeAccountProof(const std::string& deviceId, const std::string& time, const std::string& signature);

  // "mirrow://direct?m=…&k=…&s=…&i=…&c=…&n=…", every value percent-encoded.
  std::string invite(std::string_view code, std::string_view name) const;
  // Every byte outside A-Z a-z 0-9 - . _ ~ as %XX (upper-case).
  static std::string percentEncode(std::string_view text);

  // The install link of the build relayed by the maker's service; reused for 480 s while the file
  // is unchanged. Failures of the lookup and of the upload pass unchanged.
  asio::awaitable<std::string> relay(std::string installURL, BuildLookup lookup);
  // The link, version, size and modification time of the build, joined with "|".
  static std::string buildKey(std::string_view installURL, const LocalBuild& build);

  // The ICE servers new peers get: the configured ones, then the last relay servers fetched.
  std::vector<std::string> iceServers() const;
  const std::shared_ptr<MacEndpoint>& endpoint() const { return endpoint_; }

  // One event line: the time (UTC, whole seconds), a blank and the text. Any thread; never called
  // with the lock held.
  void record(std::string_view text);
  Status status() const;
  // The status encoded, byte for byte as status().toJson() encodes: from the pinned keys and event
  // lines kept encoded between their changes, since phones poll it.
  std::string statusJson() const;
  Details details() const;

  // The endpoint's events: "connected" links the phone, "closed" and "failed" unlink it (moving
  // lastLink only when it was linked), and only when the reporting peer is the phone's current one;
  // the line is written for every event.
  void handle(const EndpointEvent& event);

  const Settings& settings() const { return settings_; }
  const DeviceIdentity& identity() const { return *identity_; }
  const std::shared_ptr<PeerStore>& peers() const { return peers_; }
  std::filesystem::path logFile() const;
  std::optional<Executor> blocking() const { return blocking_; }

  // Starts the relay-server refresher: a pass at once, the next after 21,600 s (300 s after a pass
  // without an account or relay servers). start() calls it.
  void watchTurn();
  // The relay-server refresher's one pass: fetches the account's TURN servers and hands them to the
  // endpoint with the configured ones; answers how long to wait before the next.
  asio::awaitable<double> refreshTurn();

 private:
  void appendToFile(const std::string& line);
  static asio::awaitable<void> sitesLoop(std::weak_ptr<Direct> weak, SiteListingSource sites, uint16_t servicePort,
                                         std::shared_ptr<Clock> clock);
  static asio::awaitable<void> turnLoop(std::weak_ptr<Direct> weak, std::shared_ptr<Clock> clock);
  void spawnWatcher(asio::awaitable<void> task);

  const std::filesystem::path home_;
  const Settings settings_;
  const std::shared_ptr<const DeviceIdentity> identity_;
  const std::shared_ptr<PeerStore> peers_;
  const std::shared_ptr<Clock> clock_;
  const uint64_t logLimit_;

  mutable std::mutex lock_;  // events_, recentJson_, linked_, lastLink_
  std::vector<std::string> events_;
  mutable std::shared_ptr<const std::string> recentJson_;  // events_ encoded, dropped by every line
  std::set<std::string> linked_;
  std::optional<Date> lastLink_;

  std::mutex fileLock_;  // the size check, the move aside and the append of one line

  std::shared_ptr<RtcContext> context_;
  std::shared_ptr<MacEndpoint> endpoint_;
  std::optional<Executor> io_;
  std::shared_ptr<platform::WakeWatch> wake_;    // reopens the listen stream after a sleep
  std::shared_ptr<platform::NetWatch> network_;  // reopens it when the network changes
  bool started_ = false;

  std::optional<Executor> blocking_;
  std::optional<Executor> watchIo_;
  std::optional<CancelToken> stop_;  // our own child of the service's
  std::chrono::milliseconds accountTimeout_;
  std::shared_ptr<const SignalingClient> signaling_;  // the uploads

  // Guarded by lock_.
  std::set<uint16_t> sitePorts_;
  struct CachedSummary {
    std::optional<AccountSummary> summary;
    double until = 0;  // monotonic
  };
  std::optional<CachedSummary> accountCache_;
  // The cached summary while it lasts.
  std::optional<CachedSummary> cachedSummary() const;
  struct Relayed {
    std::string link;
    double until = 0;
  };
  std::map<std::string, Relayed> relayed_;
  std::map<std::string, double> proofs_;  // "<device> <time> <signature>" -> when accepted
  std::vector<std::string> ice_;

  // The watchers: cancelled and awaited by stop().
  struct Watchers;
  std::shared_ptr<Watchers> watchers_;
  std::atomic<bool> stopping_{false};
};

}  // namespace tarnwick::connect
