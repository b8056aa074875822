#include <gtest/gtest.h>

#include <algorithm>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <future>

#include "FakeTransports.hpp"
#include "PushHarness.hpp"
#include "base/Json.hpp"
#include "push/PushPayload.hpp"
#include "push/RelayEnvelope.hpp"
#include "support/Eventually.hpp"

using namespace tarnwick;
using namespace std::chrono_literals;

namespace {

const std::string kRelayOrigin = "https://relay.test";

struct Fixture {
  explicit Fixture(bool appleKey = true)
      : clock(std::make_shared<ManualClock>()),
        apple(std::make_shared<test::FakeApple>(clock)),
        relay(std::make_shared<test::FakeRelay>(clock)),
        h(makeHarness(appleKey)) {}

  test::PushHarness::Options options(bool appleKey) {
    PushSettings s;
    s.relayOrigin = kRelayOrigin;
    s.appleHost = "apple.test";
    s.appleSandboxHost = "sandbox.apple.test";
    return {apple, relay, s, appleKey, clock};
  }
  std::unique_ptr<test::PushHarness> makeHarness(bool appleKey) {
    return std::make_unique<test::PushHarness>(options(appleKey));
  }

  std::shared_ptr<ManualClock> clock;
  std::shared_ptr<test::FakeApple> apple;
  std::shared_ptr<test::FakeRelay> relay;
  std::unique_ptr<test::PushHarness> h;
};

std::string token(int i) {
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08x", i);
  return std::string(buf) + std::string(56, 'a');
}

std::string deviceID(int i) {
  char buf[13];
  std::snprintf(buf, sizeof buf, "%012x", i);
  return "0f8fad5b-d9cb-469f-a165-" + std::string(buf);
}

std::string tokenOf(const test::Call& c) { return c.request.url.substr(c.request.url.rfind('/') + 1); }

}  // namespace

TEST(PushService, NothingToSendWithoutDevices) {
  Fixture f;
  Item item = f.h->create(Item::Kind::notify, "Done");
  f.h->sync(f.h->push->enqueue(item, false));
  f.h->sync(f.h->push->waitUntilIdle());
  EXPECT_TRUE(f.apple->calls().empty());
  EXPECT_TRUE(f.relay->calls().empty());
  EXPECT_TRUE(f.h->logs().empty());
}

TEST(PushService, WithoutTheAppleKeyOnlyRelayDevicesAreServed) {
  Fixture f(false);
  f.h->registerDevice(token(1));
  f.h->registerDevice(token(2), false, f.h->relayRegistration(deviceID(2)));
  Item item = f.h->create(Item::Kind::notify, "Done");
  f.h->sync(f.h->push->enqueue(item, false));
  f.h->sync(f.h->push->waitUntilIdle());
  EXPECT_TRUE(f.apple->calls().empty());
  ASSERT_EQ(f.relay->calls().size(), 1u);
  EXPECT_TRUE(f.h->logs().empty());
}

TEST(PushService, AppleRequestCarriesTheStandardPayload) {
  Fixture f;
  f.h->registerDevice(token(1));
  f.h->registerDevice(token(2), /*sandbox=*/true);
  Item item = f.h->create(Item::Kind::ask, "Ship it?");
  f.h->sync(f.h->push->enqueue(item, false));
  f.h->sync(f.h->push->waitUntilIdle());
  auto calls = f.apple->calls();
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& c : calls) {
    const bool sandbox = tokenOf(c) == token(2);
    EXPECT_EQ(c.request.url, std::string("https://") + (sandbox ? "sandbox.apple.test" : "apple.test") + "/3/device/" +
                                 (sandbox ? token(2) : token(1)));
    EXPECT_EQ(c.request.method, "POST");
    EXPECT_EQ(c.request.timeout, 30);
    EXPECT_EQ(c.request.body, PushPayload::encode(PushPayload::standard(item, false)));
    std::map<std::string, std::string> headers(c.request.headers.begin(), c.request.headers.end());
    EXPECT_TRUE(headers["authorization"].starts_with("bearer ey"));
    EXPECT_EQ(headers["apns-topic"], "dev.mirrow.app");
    EXPECT_EQ(headers["apns-push-type"], "alert");
    EXPECT_EQ(headers["apns-priority"], "10");
    EXPECT_EQ(headers["content-type"], "application/json");
  }
  // Both sends share one token.
  EXPECT_EQ(calls[0].request.headers[0], calls[1].request.headers[0]);
}

TEST(PushService, SixDevicesGoFourAtATimeInOrder) {
  Fixture f;
  for (int i = 6; i >= 1; --i) f.h->registerDevice(token(i));
  f.apple->gate.closed = true;
  Item item = f.h->create(Item::Kind::notify, "Done");
  f.h->sync(f.h->push->enqueue(item, false));
  ASSERT_TRUE(test::eventually([&] { return f.apple->gate.held() == 4; }, 20s));
  EXPECT_EQ(f.apple->calls().size(), 4u);
  f.apple->gate.release();
  ASSERT_TRUE(test::eventually([&] { return f.apple->calls().size() == 5; }, 20s));
  EXPECT_EQ(f.apple->gate.held(), 4u);
  f.apple->gate.open();
  f.apple->gate.closed = false;
  f.h->sync(f.h->push->waitUntilIdle());
  auto calls = f.apple->calls();
  ASSERT_EQ(calls.size(), 6u);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(tokenOf(calls[i]), token(i + 1));  // queued in the map's order, started FIFO
}

TEST(PushService, ADeviceRegisteredAgainBeforeItsSendIsSkipped) {
  Fixture f;
  for (int i = 1; i <= 5; ++i) f.h->registerDevice(token(i));
  f.apple->gate.closed = true;
  f.h->sync(f.h->push->enqueue(f.h->create(Item::Kind::notify, "Done"), false));
  ASSERT_TRUE(test::eventually([&] { return f.apple->gate.held() == 4; }, 20s));
  f.h->clock->advance(1);
  f.h->registerDevice(token(5));  // a new lastSeen: another registration
  f.apple->gate.open();
  f.apple->gate.closed = false;
  f.h->sync(f.h->push->waitUntilIdle());
  EXPECT_EQ(f.apple->calls().size(), 4u);
  EXPECT_TRUE(f.h->logs().empty());
}

TEST(PushService, AppleAnswers) {
  struct Case {
    std::string name;
    std::optional<APNSResponse> answer;  // nothing: transport failure
    bool removed;
    std::vector<std::string> logs;
  };
  const Case cases[] = {
      {"200", APNSResponse{200, {}}, false, {}},
      {"204", APNSResponse{204, {}}, false, {}},
      {"410", APNSResponse{410, {}}, true, {}},
      {"400 BadDeviceToken", APNSResponse{400, "BadDeviceToken"}, true, {}},
      {"400 Unregistered", APNSResponse{400, "Unregistered"}, true, {}},
      {"400 other", APNSResponse{400, "TopicDisallowed"}, false, {"Phone notification failed (Apple HTTP 400)."}},
      {"400 none", APNSResponse{400, {}}, false, {"Phone notification failed (Apple HTTP 400)."}},
      {"429", APNSResponse{429, {}}, false, {"Phone notification failed (Apple HTTP 429)."}},
      {"500", APNSResponse{500, {}}, false, {"Phone notification failed (Apple HTTP 500)."}},
      {"301", APNSResponse{301, {}}, false, {"Phone notification failed (Apple HTTP 301)."}},
      {"transport", std::nullopt, false, {std::string(PushLog::kFailed)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.apple->answer = [&](const PushRequest&) {
      if (!c.answer) throw PushTransportError("no route to host");
      return *c.answer;
    };
    f.h->registerDevice(token(1));
    f.h->sync(f.h->push->enqueue(f.h->create(Item::Kind::notify, "Done"), false));
    f.h->sync(f.h->push->waitUntilIdle());
    EXPECT_EQ(f.apple->calls().size(), 1u);  // never a second attempt
    EXPECT_EQ(f.h->devices().count(token(1)), c.removed ? 0u : 1u);
    EXPECT_EQ(f.h->logs(), c.logs);
  }
}

TEST(PushService, AppleKeyThatCannotSignIsLogged) {
  Fixture f;
  f.h->home.writeFile(".tarnwick/apns.p8", "not a key");
  f.h->registerDevice(token(1));
  f.h->sync(f.h->push->enqueue(f.h->create(Item::Kind::notify, "Done"), false));
  f.h->sync(f.h->push->waitUntilIdle());
  EXPECT_TRUE(f.apple->calls().empty());
  EXPECT_EQ(f.h->logs(), std::vector<std::string>{std::string(PushLog::kFailed)});
}

TEST(PushService, GoneDeviceIsRemovedOnlyWhileUnchanged) {
  Fixture f;
  f.h->registerDevice(token(1));
  f.apple->answer = [](const PushRequest&) { return APNSResponse{410, {}}; };
  f.apple->gate.closed = true;
  f.h->sync(f.h->push->enqueue(f.h->create(Item::Kind::notify, "Done"), false));
  ASSERT_TRUE(test::eventually([&] { return f.apple->gate.held() == 1; }, 20s));
  f.h->clock->advance(1);
  f.h->registerDevice(token(1));  // the phone registered again while the old one was refused
  f.apple->gate.open();
  f.h->sync(f.h->push->waitUntilIdle());
  EXPECT_EQ(f.h->devices().count(token(1)), 1u);
  EXPECT_TRUE(f.h->logs().empty());
}

TEST(PushService, RelayAnswersAndRetries) {
  using S = std::optional<int>;
  const std::string rejected503 = PushLog::relayRejected(503);
  struct Case {
    std::string name;
    std::vector<S> sequence;
    std::vector<double> at;  // seconds after the first attempt
    bool removed;
    std::vector<std::string> logs;
  };
  const Case cases[] = {
      {"202", {202}, {0}, false, {}},
      {"503 three times", {503, 503, 503}, {0, 1, 4}, false, {PushLog::relayRejected(503)}},
      {"429 then 202", {429, 202}, {0, 1}, false, {}},
      {"500, 502, 202", {500, 502, 202}, {0, 1, 4}, false, {}},
      {"transport errors", {S{}, S{}, S{}}, {0, 1, 4}, false, {std::string(PushLog::kFailed)}},
      {"error then 202", {S{}, 202}, {0, 1}, false, {}},
      {"410", {410}, {0}, true, {PushLog::relayRejected(410)}},
      {"401 after a 503", {503, 401}, {0, 1}, true, {PushLog::relayRejected(401)}},
      {"200 is no delivery", {200}, {0}, false, {PushLog::relayRejected(200)}},
      {"404 ends the retries", {500, 404}, {0, 1}, false, {PushLog::relayRejected(404)}},
      {"redirect", {302}, {0}, false, {PushLog::relayRejected(302)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.relay->sequence = c.sequence;
    f.h->registerDevice(token(1), false, f.h->relayRegistration(deviceID(1)));
    const Date start = f.h->clock->now();
    f.h->sync(f.h->push->enqueue(f.h->create(Item::Kind::notify, "Done"), false));
    // Move the manual clock on whenever the send sleeps between attempts.
    for (size_t n = 1; n < c.at.size(); ++n) {
      ASSERT_TRUE(test::eventually([&] { return f.h->clock->sleepers() == 1; }, 20s));
      f.h->clock->advance(c.at[n] - c.at[n - 1]);
      ASSERT_TRUE(test::eventually([&] { return f.relay->calls().size() == n + 1; }, 20s));
    }
    f.h->sync(f.h->push->waitUntilIdle());
    auto calls = f.relay->calls();
    ASSERT_EQ(calls.size(), c.at.size());
    for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i].at.secondsSince(start), c.at[i]) << i;
    EXPECT_EQ(f.h->devices().count(token(1)), c.removed ? 0u : 1u);
    EXPECT_EQ(f.h->logs(), c.logs);
  }
}

TEST(PushService, RelayRequestIsTheSealedRelayForm) {
  Fixture f;
  const std::string key(32, '\x07');
  RelayRegistration reg = f.h->relayRegistration(deviceID(9), key);
  f.h->registerDevice(token(1), false, reg);
  Item item = f.h->create(Item::Kind::notify, "Deploy finished");
  f.h->sync(f.h->push->enqueue(item, false));
  f.h->sync(f.h->push->waitUntilIdle());
  auto calls = f.relay->calls();
  ASSERT_EQ(calls.size(), 1u);
  const PushRequest& r = calls[0].request;
  EXPECT_EQ(r.url, kRelayOrigin + "/v1/push");
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.timeout, 15);
  std::map<std::string, std::string> headers(r.headers.begin(), r.headers.end());
  EXPECT_EQ(headers["Authorization"], "Bearer " + reg.sendToken);
  EXPECT_EQ(headers["Content-Type"], "application/json");
  auto body = json::decode<RelayEnvelope::Request>(r.body);
  EXPECT_EQ(body.deviceID, reg.deviceID);
  EXPECT_EQ(body.itemID, item.id);
  EXPECT_EQ(body.issuedAt, f.h->clock->now().floorSeconds());
  EXPECT_EQ(RelayEnvelope::open(body.sealed, key, reg.deviceID, item.id),
            PushPayload::encode(PushPayload::relayForm(PushPayload::standard(item, false), item.from.name)));
}

TEST(PushService, RelayRegistrationThatNoLongerSealsIsLogged) {
  Fixture f;
  f.h->registerDevice(token(1), false, f.h->relayRegistration(deviceID(1)));
  f.h->registerDevice(token(2));
  Item item = f.h->create(Item::Kind::notify, "Done");
  f.h->clock->advance(86400);  // the relay registration lapses; the device stays registered
  f.h->sync(f.h->push->enqueue(item, false));
  f.h->sync(f.h->push->waitUntilIdle());
  EXPECT_TRUE(f.relay->calls().empty());
  EXPECT_EQ(f.apple->calls().size(), 1u);
  EXPECT_EQ(f.h->logs(), std::vector<std::string>{std::string(PushLog::kFailed)});
}

TEST(PushService, OneRelayFormThatCannotBeMadeCostsOnlyItsDevice) {
  Device apple{"A", false, Date::fromSeconds(1), std::nullopt, std::nullopt};
  Device relay{"R", false, Date::fromSeconds(1), std::nullopt,
               RelayRegistration{kRelayOrigin, deviceID(1), std::string(64, 'e'), 9, deviceID(2), ""}};
  Device broken = relay;
  broken.name = "broken";
  std::map<std::string, Device> devices{{"01", relay}, {"02", broken}, {"03", apple}, {"04", relay}};
  std::vector<std::string> logs;
  int keyLookups = 0;
  PushPayload::Payload standard;
  standard.itemId = "the item";
  standard.kind = "standard";
  auto jobs = PushService::jobsFor(
      devices, standard, "Claude",
      [&] {
        ++keyLookups;
        return true;
      },
      [&](const PushPayload::Payload& from, std::string_view) {
        static int n = 0;
        if (++n == 2) throw EncodeError("cannot write");
        PushPayload::Payload relayed = from;
        relayed.kind = "relay";
        return relayed;
      },
      [&](const std::string& line) { logs.push_back(line); });
  std::vector<std::string> tokens;
  for (const auto& j : jobs) tokens.push_back(j.token);
  EXPECT_EQ(tokens, (std::vector<std::string>{"01", "03", "04"}));
  EXPECT_EQ(jobs[0].payload.kind, "relay");
  EXPECT_EQ(jobs[1].payload, standard);
  for (const auto& j : jobs) EXPECT_EQ(j.itemID, "the item");
  EXPECT_EQ(logs, std::vector<std::string>{std::string(PushLog::kPrepareFailed)});
  EXPECT_EQ(keyLookups, 1);
}

TEST(PushService, RouteClaimsOnce) {
  Fixture f;
  f.h->registerDevice(token(1));
  Item item = f.h->create(Item::Kind::ask, "Ship it?");
  f.h->sync(f.h->push->route(item, false));
  f.h->sync(f.h->push->route(item, false));
  f.h->sync(f.h->push->waitUntilIdle());
  ASSERT_EQ(f.apple->calls().size(), 1u);
  EXPECT_TRUE(f.h->sync(f.h->store->item(item.id)).phoneAlertedAt.has_value());
  // The claimed item is the one sent: loud, as routed.
  EXPECT_TRUE(json::parse(f.apple->calls()[0].request.body)["aps"].contains("sound"));
}

TEST(PushService, AskKeptOnTheMacIsRoutedQuietly) {
  Fixture f;
  f.h->registerDevice(token(1));
  Item item = f.h->create(Item::Kind::ask, "Ship it?", "mac");
  f.h->sync(f.h->push->route(item, false));
  f.h->sync(f.h->push->waitUntilIdle());
  ASSERT_EQ(f.apple->calls().size(), 1u);
  json::Value aps = json::parse(f.apple->calls()[0].request.body)["aps"];
  EXPECT_FALSE(aps.contains("sound"));
  EXPECT_EQ(aps["interruption-level"], "passive");
}

TEST(PushService, PresenceFallbackSendsUnalertedMacAsksAfter30Seconds) {
  Fixture f;
  f.h->registerDevice(token(1));
  Item kept = f.h->create(Item::Kind::ask, "Kept on the Mac", "mac");
  Item routed = f.h->create(Item::Kind::ask, "Routed at once", "mac");
  f.h->sync(f.h->push->route(routed, false));
  f.h->create(Item::Kind::ask, "On the phone", "phone");
  f.h->create(Item::Kind::notify, "A notification", "mac");
  Item answered = f.h->create(Item::Kind::ask, "Answered", "mac");
  f.h->sync(f.h->store->answer(answered.id, "yes", f.h->clock->now()));
  f.h->sync(f.h->push->waitUntilIdle());
  ASSERT_EQ(f.apple->calls().size(), 1u);

  f.h->sync(f.h->push->deliverDueMacRequests(kept.createdAt.addingSeconds(29)));
  f.h->sync(f.h->push->waitUntilIdle());
  EXPECT_EQ(f.apple->calls().size(), 1u);

  // The loop itself, on the manual clock: it passes every 2 seconds and stops when cancelled.
  asio::cancellation_signal stop;
  std::promise<void> ended;
  asio::co_spawn(f.h->io(), f.h->push->runPresenceFallback(),
                 asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr) { ended.set_value(); }));
  for (int i = 0; i < 16; ++i) {
    ASSERT_TRUE(test::eventually([&] { return f.h->clock->sleepers() == 1; }, 20s));
    f.h->clock->advance(2);
  }
  ASSERT_TRUE(test::eventually([&] { return f.apple->calls().size() == 2; }, 20s));
  f.h->sync(f.h->push->waitUntilIdle());
  EXPECT_EQ(f.apple->calls().size(), 2u);
  json::Value sent = json::parse(f.apple->calls()[1].request.body);
  EXPECT_EQ(sent["itemId"], kept.id);
  EXPECT_EQ(sent["aps"]["interruption-level"], "passive");
  EXPECT_TRUE(f.h->sync(f.h->store->item(kept.id)).phoneAlertedAt.has_value());

  asio::post(f.h->io(), [&] { stop.emit(asio::cancellation_type::terminal); });
  EXPECT_EQ(ended.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(f.h->logs().empty());
}

TEST(PushService, Revoke) {
  using S = std::optional<int>;
  struct Case {
    std::string name;
    S status;
    bool expired;
    size_t requests;
    std::vector<std::string> logs;
  };
  const Case cases[] = {
      {"200", 200, false, 1, {}},
      {"401", 401, false, 1, {}},
      {"500", 500, false, 1, {std::string(PushLog::kRevokeFailed)}},
      {"202", 202, false, 1, {std::string(PushLog::kRevokeFailed)}},
      {"transport", S{}, false, 1, {std::string(PushLog::kRevokeFailed)}},
      {"expired", 200, true, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.relay->sequence = {c.status};
    RelayRegistration reg = f.h->relayRegistration(deviceID(3));
    if (c.expired) reg.expiresAt = f.h->clock->now().floorSeconds();
    f.h->sync(f.h->push->revoke({reg}));
    auto calls = f.relay->calls();
    ASSERT_EQ(calls.size(), c.requests);
    EXPECT_EQ(f.h->logs(), c.logs);
    if (calls.empty()) continue;
    EXPECT_EQ(calls[0].request.method, "DELETE");
    EXPECT_EQ(calls[0].request.url, kRelayOrigin + "/v1/push");
    EXPECT_EQ(calls[0].request.body, R"({"deviceID":")" + reg.deviceID + R"("})");
    std::map<std::string, std::string> headers(calls[0].request.headers.begin(), calls[0].request.headers.end());
    EXPECT_EQ(headers["Authorization"], "Bearer " + reg.sendToken);
  }
  // A failure does not stop the next registration.
  Fixture f;
  f.relay->sequence = {500, 200};
  f.h->sync(f.h->push->revoke({f.h->relayRegistration(deviceID(1)), f.h->relayRegistration(deviceID(2))}));
  EXPECT_EQ(f.relay->calls().size(), 2u);
  EXPECT_EQ(f.h->logs().size(), 1u);
}

TEST(PushService, Availability) {
  {
    Fixture f(false);
    PushAvailability a = f.h->sync(f.h->push->availability(f.h->clock->now()));
    EXPECT_EQ(a, (PushAvailability{"off", 0}));
    EXPECT_EQ(a.line(), "Phone notifications: off (no Apple key or enrolled phone)");
    EXPECT_EQ(json::encode(a), R"({"devices":0,"mode":"off"})");
  }
  {
    Fixture f;
    PushAvailability a = f.h->sync(f.h->push->availability(f.h->clock->now()));
    EXPECT_EQ(a, (PushAvailability{"direct", 0}));
    EXPECT_EQ(a.line(), "Phone notifications: Apple key configured (0 phones)");
  }
  {
    Fixture f;
    f.h->registerDevice(token(1));
    f.h->registerDevice(token(2), false, f.h->relayRegistration(deviceID(2)));
    f.h->registerDevice(token(3));
    PushAvailability a = f.h->sync(f.h->push->availability(f.h->clock->now()));
    EXPECT_EQ(a, (PushAvailability{"relay", 1}));
    EXPECT_EQ(a.line(), "Phone notifications: relay configured (1 phones)");
    // Once the registration has lapsed, every device counts for the direct road.
    a = f.h->sync(f.h->push->availability(f.h->clock->now().addingSeconds(86400)));
    EXPECT_EQ(a, (PushAvailability{"direct", 3}));
  }
}

TEST(PushService, WaitUntilIdleReturnsAtOnceWhenIdle) {
  Fixture f;
  auto done = std::async(std::launch::async, [&] { f.h->sync(f.h->push->waitUntilIdle()); });
  EXPECT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}
