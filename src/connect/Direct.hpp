#pragma once
// The tunnel manager of the service: reads the tunnel settings, holds this computer's device identity
// and the pinned phone keys, keeps the tunnel's event log (the newest 50 lines in memory, every line in
// "connect.log") and answers what the API asks about the tunnel.
//
// The log file takes one O_APPEND write per line, never under the manager's lock; a line that would
// take it past the size limit first moves it to "connect.log.1" (one old file kept), so remote input
// cannot grow the disk without bound.
#include <asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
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

class DeviceIdentity;
class MacEndpoint;
class Rtc;
class RtcContext;

class Direct {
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

  struct Options {
    std::shared_ptr<Clock> clock;  // the system's when empty
    uint64_t logLimit = kLogLimit;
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
  void revoke(const std::string& phoneID);
  const std::shared_ptr<MacEndpoint>& endpoint() const { return endpoint_; }

  // One event line: the time (UTC, whole seconds), a blank and the text. Any thread; never called
  // with the lock held.
  void record(std::string_view text);
  Status status() const;
  Details details() const;

  // The endpoint's events: "connected" links the phone, "closed" and "failed" unlink it (moving
  // lastLink only when it was linked), and only when the reporting peer is the phone's current one;
  // the line is written for every event.
  void handle(const EndpointEvent& event);

  const Settings& settings() const { return settings_; }
  const DeviceIdentity& identity() const { return *identity_; }
  const std::shared_ptr<PeerStore>& peers() const { return peers_; }
  std::filesystem::path logFile() const;

 private:
  void appendToFile(const std::string& line);

  const std::filesystem::path home_;
  const Settings settings_;
  const std::shared_ptr<const DeviceIdentity> identity_;
  const std::shared_ptr<PeerStore> peers_;
  const std::shared_ptr<Clock> clock_;
  const uint64_t logLimit_;

  mutable std::mutex lock_;  // events_, linked_, lastLink_
  std::vector<std::string> events_;
  std::set<std::string> linked_;
  std::optional<Date> lastLink_;

  std::mutex fileLock_;  // the size check, the move aside and the append of one line

  std::shared_ptr<RtcContext> context_;
  std::shared_ptr<MacEndpoint> endpoint_;
  std::optional<Executor> io_;
  std::shared_ptr<platform::WakeWatch> wake_;    // reopens the listen stream after a sleep
  std::shared_ptr<platform::NetWatch> network_;  // reopens it when the network changes
  bool started_ = false;
};

}  // namespace tarnwick::connect
