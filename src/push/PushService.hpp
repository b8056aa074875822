#pragma once
// Turns inbox items into push notifications on every registered phone. One instance lives as long as
// the service; every service that raises items holds it. `route` claims an item's single phone alert in
// the store and then enqueues it; `enqueue` queues without claiming. One payload is built per item,
// one job per device, and the jobs run first in, first out, at most four at a time, straight to
// Apple's push service or sealed through the relay. No failure reaches a caller: each problem becomes
// one log line.
//
// An actor: its queue and counters are touched only on its strand. Each send is a task of its own on
// the strand that lets others in while it waits for the store, a transport or a sleep.
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Actor.hpp"
#include "base/Date.hpp"
#include "base/WaitGroup.hpp"
#include "core/Config.hpp"
#include "core/Device.hpp"
#include "core/Models.hpp"
#include "core/RelayRegistration.hpp"
#include "push/APNSToken.hpp"
#include "push/PushAvailability.hpp"
#include "push/PushPayload.hpp"
#include "push/PushTransport.hpp"

namespace tarnwick {

class Store;

// Where the two outside services are. The defaults are the real ones; each can be set from the
// environment of the service (see fromEnvironment) to reach a staging or test endpoint.
struct PushSettings {
  std::string appleHost = "api.push.apple.com";                 // host[:port]
  std::string appleSandboxHost = "api.sandbox.push.apple.com";  // host[:port]
  // The relay origin; a relay registration must name exactly this text. The store is given the same.
  std::string relayOrigin = std::string(RelayRegistration::kOrigin);
  // Authorities the transports trust instead of the system's own.
  std::optional<std::string> caBundle;

  // TARNWICK_APNS_HOST, TARNWICK_APNS_SANDBOX_HOST, TARNWICK_PUSH_RELAY_ORIGIN and
  // TARNWICK_PUSH_CA_BUNDLE override the defaults when set and not empty.
  static PushSettings fromEnvironment();
};

struct PushLog {
  static constexpr std::string_view kPrepareFailed = "Phone notification could not be prepared.";
  static constexpr std::string_view kFailed =
      "Phone notification failed. Check the Apple push configuration and connection.";
  static constexpr std::string_view kRevokeFailed =
      "Remote notification registration could not be revoked yet. It will expire automatically.";
  static std::string relayRejected(int status);
  static std::string appleFailed(int status);
};

class PushService : public Actor, public std::enable_shared_from_this<PushService> {
 public:
  using Log = std::function<void(const std::string&)>;

  // One delivery of one payload to one device, as the registration was when the job was made. The
  // payload stays a record until its bytes leave (the Apple request body, the sealed relay box).
  struct Job {
    std::string token;
    Device device;
    std::string itemID;
    PushPayload::Payload payload;
  };

  static constexpr size_t kMaxActive = 4;
  static constexpr double kAppleTimeout = 30;
  static constexpr double kRelayTimeout = 15;
  static constexpr size_t kFallbackBatch = 500;
  static constexpr double kFallbackInterval = 2;

  // The line and a line feed to standard error, in one write.
  static void standardLog(const std::string& line);

  // Build it with std::make_shared: each send task keeps the service alive.
  PushService(Executor ex, APNSConfig config, std::filesystem::path home, std::shared_ptr<Store> store,
              std::shared_ptr<APNSTransport> transport, std::shared_ptr<RelayPushTransport> relayTransport,
              Log log = standardLog, std::shared_ptr<Clock> clock = Clock::system(), PushSettings settings = {});

  // Queues one delivery per registered device and starts the pump. Quiet also when the item is an ask
  // kept on the Mac.
  asio::awaitable<void> enqueue(Item item, bool quiet);
  // Claims the item's phone alert; enqueues the claimed item when the claim succeeds.
  asio::awaitable<void> route(Item item, bool quiet);
  // One pass of the presence fallback: asks kept on the Mac for 30 seconds or more that nobody has
  // alerted are claimed and sent (quietly).
  asio::awaitable<void> deliverDueMacRequests(Date now);
  // The fallback every 2 seconds until the task is cancelled.
  asio::awaitable<void> runPresenceFallback();
  // Returns once no job is pending or under way.
  asio::awaitable<void> waitUntilIdle();
  asio::awaitable<PushAvailability> availability(Date now);
  // Asks the relay to forget each registration; an invalid or expired one is skipped.
  asio::awaitable<void> revoke(std::vector<RelayRegistration> registrations);
  // Drops what is queued, starts nothing more, and returns once the sends in flight have ended.
  asio::awaitable<void> stop();

  // The jobs of one item: a relay-form job for each device with a relay registration, a standard one
  // for each other device when the Apple key exists (`hasKey` is asked at most once). A relay device
  // whose form cannot be made is logged and skipped; the others still get theirs.
  using RelayFormer =
      std::function<PushPayload::Payload(const PushPayload::Payload& standard, std::string_view senderName)>;
  static std::vector<Job> jobsFor(const std::map<std::string, Device>& devices, const PushPayload::Payload& standard,
                                  const std::string& senderName, const std::function<bool()>& hasKey,
                                  const RelayFormer& relayForm, const Log& log);

  const PushSettings& settings() const { return settings_; }

 private:
  asio::awaitable<void> enqueueHere(Item item, bool quiet);
  asio::awaitable<void> routeHere(Item item, bool quiet);
  asio::awaitable<void> deliverHere(Date now);
  asio::awaitable<bool> busyHere();
  asio::awaitable<PushAvailability> availabilityHere(Date now);
  asio::awaitable<void> revokeHere(std::vector<RelayRegistration> registrations);
  asio::awaitable<void> stopHere();

  void pump();
  static asio::awaitable<void> runJob(std::shared_ptr<PushService> self, Job job, uint64_t id);
  asio::awaitable<void> send(Job job);
  asio::awaitable<void> sendRelay(Job job);
  asio::awaitable<void> sendApple(Job job);
  // The job's device is still registered exactly as it was when the job was made.
  asio::awaitable<bool> unchanged(const Job& job);
  // Store.removeDevice with the job's registration; false when the removal failed.
  asio::awaitable<bool> removeIfUnchanged(std::string token, Device device);
  void say(std::string_view line) const;
  // Inside a catch block: a failure reported with its fixed line, the run carrying on (memory
  // exhaustion is reported and passed on instead).
  void carryOn(std::string_view line) const;

  APNSConfig config_;
  std::filesystem::path home_;
  std::shared_ptr<Store> store_;
  APNSTokenProvider provider_;
  std::shared_ptr<APNSTransport> transport_;
  std::shared_ptr<RelayPushTransport> relayTransport_;
  Log log_;
  std::shared_ptr<Clock> clock_;
  PushSettings settings_;

  std::deque<Job> pending_;
  size_t active_ = 0;
  bool stopping_ = false;
  // The sends under way, by job number, each with the signal that cancels it.
  std::map<uint64_t, std::shared_ptr<asio::cancellation_signal>> sends_;
  uint64_t nextJob_ = 0;
  std::shared_ptr<WaitGroup> inFlight_;
};

}  // namespace tarnwick
