#include "push/PushService.hpp"

#include <unistd.h>

#include <asio/this_coro.hpp>
#include <chrono>
#include <cstdlib>
#include <map>

#include "base/Caught.hpp"
#include "base/Json.hpp"
#include "core/PresenceDelivery.hpp"
#include "core/Store.hpp"
#include "push/PushPayload.hpp"
#include "push/RelayEnvelope.hpp"

namespace tarnwick {

namespace {

std::optional<std::string> environment(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

bool retryableRelayStatus(int status) { return status == 429 || status == 500 || status == 502 || status == 503; }

}  // namespace

PushSettings PushSettings::fromEnvironment() {
  PushSettings s;
  if (auto v = environment("TARNWICK_APNS_HOST")) s.appleHost = *v;
  if (auto v = environment("TARNWICK_APNS_SANDBOX_HOST")) s.appleSandboxHost = *v;
  if (auto v = environment("TARNWICK_PUSH_RELAY_ORIGIN")) s.relayOrigin = *v;
  if (auto v = environment("TARNWICK_PUSH_CA_BUNDLE")) s.caBundle = *v;
  return s;
}

std::string PushLog::relayRejected(int status) {
  return "Phone notification relay rejected the request (HTTP " + std::to_string(status) +
         "). Open Tarnwick on the phone to renew its registration.";
}

std::string PushLog::appleFailed(int status) {
  return "Phone notification failed (Apple HTTP " + std::to_string(status) + ").";
}

void PushService::standardLog(const std::string& line) {
  std::string out = line + "\n";
  ssize_t ignored = ::write(STDERR_FILENO, out.data(), out.size());
  (void)ignored;
}

PushService::PushService(Executor ex, APNSConfig config, std::filesystem::path home, std::shared_ptr<Store> store,
                         std::shared_ptr<APNSTransport> transport, std::shared_ptr<RelayPushTransport> relayTransport,
                         Log log, std::shared_ptr<Clock> clock, PushSettings settings)
    : Actor(std::move(ex)),
      config_(config),
      home_(home),
      store_(std::move(store)),
      provider_(std::move(config), std::move(home)),
      transport_(std::move(transport)),
      relayTransport_(std::move(relayTransport)),
      log_(log ? std::move(log) : Log(standardLog)),
      clock_(clock ? std::move(clock) : Clock::system()),
      settings_(std::move(settings)),
      inFlight_(WaitGroup::make(strand().get_inner_executor())) {}

void PushService::carryOn(std::string_view line) const {
  rethrowOutOfMemory("push");
  say(line);
}

void PushService::say(std::string_view line) const {
  try {
    log_(std::string(line));
  } catch (...) {  // expected: the log itself failed: nowhere to say so
  }
}

// --- public operations ---------------------------------------------------------------------------

asio::awaitable<void> PushService::enqueue(Item item, bool quiet) {
  return onStrand(enqueueHere(std::move(item), quiet));
}

asio::awaitable<void> PushService::route(Item item, bool quiet) { return onStrand(routeHere(std::move(item), quiet)); }

asio::awaitable<void> PushService::deliverDueMacRequests(Date now) { return onStrand(deliverHere(now)); }

asio::awaitable<PushAvailability> PushService::availability(Date now) { return onStrand(availabilityHere(now)); }

asio::awaitable<void> PushService::revoke(std::vector<RelayRegistration> registrations) {
  return onStrand(revokeHere(std::move(registrations)));
}

asio::awaitable<void> PushService::waitUntilIdle() {
  // (The awaits stay out of conditions: GCC 12 miscompiles a co_await there.)
  for (;;) {
    bool busy = co_await onStrand(busyHere());
    if (!busy) break;
    co_await sleepFor(std::chrono::milliseconds(10));
  }
}

asio::awaitable<void> PushService::runPresenceFallback() {
  for (;;) {
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
    try {
      co_await deliverDueMacRequests(clock_->now());
    } catch (...) {
      // A pass that fails is dropped; the next one tries again.
      logCaught("push fallback");
    }
    try {
      co_await clock_->sleep(kFallbackInterval);
    } catch (...) {  // expected: cancelled: the loop ends
      co_return;
    }
  }
}

std::vector<PushService::Job> PushService::jobsFor(const std::map<std::string, Device>& devices,
                                                   const PushPayload::Payload& standard, const std::string& senderName,
                                                   const std::function<bool()>& hasKey, const RelayFormer& relayForm,
                                                   const Log& log) {
  std::vector<Job> jobs;
  std::optional<bool> keyPresent;
  for (const auto& [token, device] : devices) {
    if (device.relay) {
      // One relay device whose form cannot be made must not cost the others their notification.
      try {
        jobs.push_back(Job{token, device, standard.itemId, relayForm(standard, senderName)});
      } catch (...) {
        rethrowOutOfMemory("push");
        log(std::string(PushLog::kPrepareFailed));
      }
    } else {
      if (!keyPresent) keyPresent = hasKey();
      if (*keyPresent) jobs.push_back(Job{token, device, standard.itemId, standard});
    }
  }
  return jobs;
}

// --- bodies on the strand ------------------------------------------------------------------------

asio::awaitable<void> PushService::enqueueHere(Item item, bool quiet) {
  const bool silent = quiet || (item.kind == Item::Kind::ask && item.delivery == "mac");
  PushPayload::Payload standard;
  try {
    standard = PushPayload::standard(item, silent);
  } catch (...) {  // expected: reported by carryOn
    carryOn(PushLog::kPrepareFailed);
    co_return;
  }
  std::map<std::string, Device> devices;
  try {
    devices = co_await store_->registeredDevices();
  } catch (...) {  // expected: reported by carryOn
    carryOn(PushLog::kPrepareFailed);
    co_return;
  }
  auto jobs = jobsFor(
      devices, standard, item.from.name, [&] { return apns::hasKey(config_, home_); }, PushPayload::relayForm,
      [this](const std::string& line) { say(line); });
  for (Job& job : jobs) pending_.push_back(std::move(job));
  pump();
}

asio::awaitable<void> PushService::routeHere(Item item, bool quiet) {
  std::optional<Item> claimed;
  try {
    claimed = co_await store_->claimPhoneAlert(item.id, clock_->now());
  } catch (...) {
    logCaught("push");
    co_return;
  }
  if (!claimed) co_return;
  co_await enqueueHere(std::move(*claimed), quiet);
}

asio::awaitable<void> PushService::deliverHere(Date now) {
  std::vector<Item> items;
  try {
    co_await store_->expire(clock_->now());
    // Only the asks held on the Mac, kept aside by the store: an idle inbox costs nothing here.
    items = co_await store_->heldForPhone();
  } catch (...) {
    logCaught("push fallback");
    co_return;
  }
  if (items.size() > kFallbackBatch) items.resize(kFallbackBatch);
  for (const Item& item : items) {
    if (item.kind != Item::Kind::ask || item.status != Item::Status::waiting || item.delivery != "mac" ||
        item.phoneAlertedAt || now.secondsSince(item.createdAt) < PresenceDelivery::kPhoneFallbackDelay)
      continue;
    std::optional<Item> claimed;
    try {
      claimed = co_await store_->claimPhoneAlert(item.id, now);
    } catch (...) {
      logCaught("push fallback");
      continue;
    }
    if (claimed) co_await enqueueHere(std::move(*claimed), false);
  }
}

asio::awaitable<bool> PushService::busyHere() { co_return active_ > 0 || !pending_.empty(); }

asio::awaitable<PushAvailability> PushService::availabilityHere(Date now) {
  std::map<std::string, Device> devices;
  try {
    devices = co_await store_->registeredDevices();
  } catch (...) {
    logCaught("push status");
  }
  int64_t relays = 0;
  for (const auto& [token, device] : devices)
    if (device.relay && device.relay->isValid(now, settings_.relayOrigin)) ++relays;
  if (relays > 0) co_return PushAvailability{"relay", relays};
  co_return PushAvailability{apns::hasKey(config_, home_) ? "direct" : "off", static_cast<int64_t>(devices.size())};
}

asio::awaitable<void> PushService::revokeHere(std::vector<RelayRegistration> registrations) {
  for (const RelayRegistration& registration : registrations) {
    if (!registration.isValid(clock_->now(), settings_.relayOrigin)) continue;
    try {
      json::Writer body;
      body.set("deviceID", registration.deviceID);
      PushRequest request{settings_.relayOrigin + "/v1/push",
                          "DELETE",
                          {{"Authorization", "Bearer " + registration.sendToken}, {"Content-Type", "application/json"}},
                          json::encode(body.take()),
                          kRelayTimeout};
      int status = co_await relayTransport_->send(std::move(request));
      if (status == 200 || status == 401) continue;
    } catch (...) {
      rethrowOutOfMemory("push");
    }
    say(PushLog::kRevokeFailed);
  }
}

// --- the pump and the sends ----------------------------------------------------------------------

void PushService::pump() {
  TARNWICK_ASSERT_ON_STRAND(*this);
  while (!stopping_ && !pending_.empty() && active_ < kMaxActive) {
    Job job = std::move(pending_.front());
    pending_.pop_front();
    ++active_;
    inFlight_->add();
    // Each send can be cancelled (on the strand) when the service stops: its retry pauses end at once.
    auto cancel = std::make_shared<asio::cancellation_signal>();
    uint64_t id = nextJob_++;
    sends_.emplace(id, cancel);
    asio::co_spawn(strand(), runJob(shared_from_this(), std::move(job), id),
                   asio::bind_cancellation_slot(cancel->slot(), asio::detached));
  }
}

asio::awaitable<void> PushService::runJob(std::shared_ptr<PushService> self, Job job, uint64_t id) {
  try {
    co_await self->send(std::move(job));
  } catch (...) {  // expected: send reports its own failures; nothing may escape a detached task
  }
  --self->active_;
  // The signal is erased after this frame has left its handler slot behind (the slot is cleared once
  // the coroutine completes), so keep it alive until then.
  auto signal = self->sends_.extract(id);
  asio::post(self->strand(), [kept = std::move(signal)] {});
  self->pump();
  self->inFlight_->done();
}

asio::awaitable<void> PushService::stop() { return onStrand(stopHere()); }

asio::awaitable<void> PushService::stopHere() {
  stopping_ = true;
  pending_.clear();
  for (auto& [id, cancel] : sends_) cancel->emit(asio::cancellation_type::terminal);
  auto inFlight = inFlight_;
  co_await inFlight->wait();
}

asio::awaitable<void> PushService::send(Job job) {
  bool same = co_await unchanged(job);
  if (!same) co_return;
  if (job.device.relay)
    co_await sendRelay(std::move(job));
  else
    co_await sendApple(std::move(job));
}

asio::awaitable<bool> PushService::unchanged(const Job& job) {
  try {
    auto devices = co_await store_->registeredDevices();
    auto it = devices.find(job.token);
    co_return it != devices.end() && it->second == job.device;
  } catch (...) {
    logCaught("push");
    co_return false;
  }
}

asio::awaitable<bool> PushService::removeIfUnchanged(std::string token, Device device) {
  try {
    co_await store_->removeDevice(std::move(token), std::move(device));
    co_return true;
  } catch (...) {  // expected: the caller reports it
    co_return false;
  }
}

asio::awaitable<void> PushService::sendRelay(Job job) {
  const RelayRegistration& registration = *job.device.relay;
  PushRequest request;
  try {
    const std::string payload = PushPayload::encode(job.payload);
    auto sealed = RelayEnvelope::seal(payload, job.itemID, registration, clock_->now(), settings_.relayOrigin);
    request = PushRequest{settings_.relayOrigin + "/v1/push",
                          "POST",
                          {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + registration.sendToken}},
                          json::encode(sealed),
                          kRelayTimeout};
  } catch (...) {  // expected: reported by carryOn
    carryOn(PushLog::kFailed);
    co_return;
  }

  for (int attempt = 0; attempt < 3; ++attempt) {
    bool same = co_await unchanged(job);
    if (!same) co_return;
    std::optional<int> status;
    bool cancelled = false;
    try {
      status = co_await relayTransport_->send(request);
    } catch (const Cancelled&) {
      cancelled = true;
    } catch (...) {
      rethrowOutOfMemory("push");
      if (attempt == 2) {
        say(PushLog::kFailed);
        co_return;
      }
    }
    // The service is stopping: nothing more to send or to report.
    if (cancelled || stopping_) co_return;
    if (status == 202) co_return;
    if ((!status || retryableRelayStatus(*status)) && attempt < 2) {
      try {
        co_await clock_->sleep(attempt == 0 ? 1 : 3);
      } catch (...) {  // expected: reported by carryOn
        carryOn(PushLog::kFailed);
        co_return;
      }
      continue;
    }
    if (*status == 401 || *status == 410) {
      bool removed = co_await removeIfUnchanged(job.token, job.device);
      if (!removed) {
        say(PushLog::kFailed);
        co_return;
      }
    }
    say(PushLog::relayRejected(*status));
    co_return;
  }
}

asio::awaitable<void> PushService::sendApple(Job job) {
  try {
    std::string bearer = provider_.token(clock_->now());
    std::string token = Store::normalizedDeviceToken(job.token);
    const std::string& host = job.device.sandbox ? settings_.appleSandboxHost : settings_.appleHost;
    PushRequest request{"https://" + host + "/3/device/" + token,
                        "POST",
                        {{"authorization", "bearer " + bearer},
                         {"apns-topic", config_.topic},
                         {"apns-push-type", "alert"},
                         {"apns-priority", "10"},
                         {"content-type", "application/json"}},
                        PushPayload::encode(job.payload),
                        kAppleTimeout};
    APNSResponse answer = co_await transport_->send(std::move(request));
    if (answer.status >= 200 && answer.status <= 299) co_return;
    if (answer.status == 410 ||
        (answer.status == 400 && (answer.reason == "BadDeviceToken" || answer.reason == "Unregistered"))) {
      bool removed = co_await removeIfUnchanged(token, job.device);
      if (!removed) say(PushLog::kFailed);
      co_return;
    }
    say(PushLog::appleFailed(answer.status));
  } catch (const Cancelled&) {
    // The service is stopping; the notification is simply not sent.
  } catch (...) {  // expected: reported by carryOn
    carryOn(PushLog::kFailed);
  }
}

}  // namespace tarnwick
