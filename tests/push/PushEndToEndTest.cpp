// The push service with its real libcurl transports against fake Apple (HTTP/2 over TLS) and relay
// (HTTPS) servers run by node, with a self-signed certificate made for the test.
#include <gtest/gtest.h>

#include "PushHarness.hpp"
#include "base/Base64.hpp"
#include "base/Json.hpp"
#include "push/PushPayload.hpp"
#include "support/Eventually.hpp"

using namespace tarnwick;
using namespace std::chrono_literals;

namespace {

// Verifies a token with python3-jwt, its issue time left unchecked and printed.
constexpr const char* kVerifyTokenPrintingIssuedAt = R"(
import sys, jwt
claims = jwt.decode(sys.argv[2], open(sys.argv[1]).read(), algorithms=["ES256"], options={"verify_iat": False})
print(jwt.get_unverified_header(sys.argv[2])["kid"], claims["iss"], claims["iat"])
)";

class PushEndToEnd : public ::testing::Test {
 protected:
  PushEndToEnd()
      : dir_(home_.path() / "servers"),
        cert_(makeCert()),
        apple_("fake_apple_push.js", cert_, dir_ / "apple"),
        relay_("fake_relay.js", cert_, dir_ / "relay") {}

  test::Certificate makeCert() {
    std::filesystem::create_directories(dir_);
    return test::makeCertificate(dir_);
  }

  std::unique_ptr<test::PushHarness> harness(bool trust = true) {
    PushSettings s;
    s.appleHost = apple_.hostPort();
    s.appleSandboxHost = apple_.hostPort();
    s.relayOrigin = "https://" + relay_.hostPort();
    PushTransportSettings t;
    if (trust) {
      s.caBundle = cert_.cert.string();
      t.caBundle = s.caBundle;
    }
    return std::make_unique<test::PushHarness>(
        test::PushHarness::Options{std::make_shared<ApplePushTransport>(blocking_.executor(), t),
                                   std::make_shared<HTTPSRelayTransport>(blocking_.executor(), t), s, true});
  }

  static json::Value parsed(const std::string& line) { return json::parse(line); }

  BlockingPool blocking_{2};
  test::TempHome home_;  // only for the servers' files; each harness has its own home
  std::filesystem::path dir_;
  test::Certificate cert_;
  test::FakeServer apple_;
  test::FakeServer relay_;
};

}  // namespace

TEST_F(PushEndToEnd, AnAskReachesAppleAndTheRelay) {
  auto h = harness();
  const std::string direct = std::string(64, 'a');
  const std::string relayKey(32, '\x5c');
  h->registerDevice(direct);
  h->registerDevice(std::string(64, 'b'), false, h->relayRegistration(test::kRelayDevice, relayKey));
  Item item = h->create(Item::Kind::ask, "Deploy to production?");
  h->sync(h->push->route(item, false));
  h->sync(h->push->waitUntilIdle());
  EXPECT_TRUE(h->logs().empty()) << h->logs()[0];

  auto apple = apple_.requests();
  ASSERT_EQ(apple.size(), 1u);
  json::Value a = parsed(apple[0]);
  EXPECT_EQ(a["httpVersion"], "2.0");
  EXPECT_EQ(a["method"], "POST");
  EXPECT_EQ(a["path"], "/3/device/" + direct);
  EXPECT_EQ(a["headers"]["apns-topic"], "dev.mirrow.app");
  EXPECT_EQ(a["headers"]["apns-push-type"], "alert");
  EXPECT_EQ(a["headers"]["apns-priority"], "10");
  EXPECT_EQ(a["headers"]["content-type"], "application/json");
  const std::string standard = PushPayload::encode(PushPayload::standard(item, false));
  EXPECT_EQ(a["body"], standard);
  std::string authorization = a["headers"]["authorization"];
  ASSERT_TRUE(authorization.starts_with("bearer "));
  EXPECT_EQ(test::python(kVerifyTokenPrintingIssuedAt, {h->publicKey.string(), authorization.substr(7)}),
            "KEY1234567 TEAM123456 " + std::to_string(h->clock->now().floorSeconds()) + "\n");

  auto relay = relay_.requests();
  ASSERT_EQ(relay.size(), 1u);
  json::Value r = parsed(relay[0]);
  EXPECT_EQ(r["method"], "POST");
  EXPECT_EQ(r["path"], "/v1/push");
  EXPECT_EQ(r["headers"]["authorization"], "Bearer " + std::string(64, 'e'));
  EXPECT_EQ(r["headers"]["content-type"], "application/json");
  json::Value body = json::parse(r["body"].get<std::string>());
  EXPECT_EQ(body["deviceID"], test::kRelayDevice);
  EXPECT_EQ(body["itemID"], item.id);
  EXPECT_FALSE(r["body"].get<std::string>().find(base64::encode(relayKey)) != std::string::npos);
  EXPECT_EQ(test::python(test::kOpenSealed, {base64::encode(relayKey), body["sealed"].get<std::string>(),
                                             "mirrow.push.v1|" + test::kRelayDevice + "|" + item.id}),
            PushPayload::encode(PushPayload::relayForm(json::decode<PushPayload::Payload>(standard), item.from.name)));
}

TEST_F(PushEndToEnd, AppleRefusalsRemoveGoneDevices) {
  auto h = harness();
  const std::string ok(64, '1'), gone(64, '2'), bad(64, '3'), unregistered(64, '4'), refused(64, '5');
  apple_.script(R"({"tokens":{")" + gone + R"(":{"status":410},")" + bad +
                R"(":{"status":400,"reason":"BadDeviceToken"},")" + unregistered +
                R"(":{"status":400,"reason":"Unregistered"},")" + refused + R"(":{"status":400}}})");
  for (const auto& t : {ok, gone, bad, unregistered, refused}) h->registerDevice(t, t == bad);
  h->sync(h->push->enqueue(h->create(Item::Kind::notify, "Build done"), false));
  h->sync(h->push->waitUntilIdle());
  EXPECT_EQ(apple_.requests().size(), 5u);
  auto devices = h->devices();
  std::vector<std::string> left;
  for (const auto& [t, d] : devices) left.push_back(t);
  EXPECT_EQ(left, (std::vector<std::string>{ok, refused}));
  EXPECT_EQ(h->logs(), std::vector<std::string>{"Phone notification failed (Apple HTTP 400)."});
}

TEST_F(PushEndToEnd, UntrustedCertificateIsATransportFailure) {
  auto h = harness(/*trust=*/false);
  h->registerDevice(std::string(64, 'a'));
  h->sync(h->push->enqueue(h->create(Item::Kind::notify, "Build done"), false));
  h->sync(h->push->waitUntilIdle());
  EXPECT_TRUE(apple_.requests().empty());
  EXPECT_EQ(h->logs(), std::vector<std::string>{std::string(PushLog::kFailed)});
}

TEST_F(PushEndToEnd, RelayRetriesAfter503AndNeverFollowsARedirect) {
  auto h = harness();
  relay_.script(R"({"sequence":[503,202]})");
  h->registerDevice(std::string(64, 'b'), false, h->relayRegistration(test::kRelayDevice));
  h->sync(h->push->enqueue(h->create(Item::Kind::notify, "One"), false));
  ASSERT_TRUE(test::eventually([&] { return h->clock->sleepers() == 1; }, 20s));
  EXPECT_EQ(relay_.requests().size(), 1u);
  h->clock->advance(1);
  h->sync(h->push->waitUntilIdle());
  EXPECT_EQ(relay_.requests().size(), 2u);
  EXPECT_TRUE(h->logs().empty());

  relay_.script(R"({"sequence":[202,202,302],"location":"https://)" + relay_.hostPort() + R"(/elsewhere"})");
  h->sync(h->push->enqueue(h->create(Item::Kind::notify, "Two"), false));
  h->sync(h->push->waitUntilIdle());
  auto requests = relay_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(parsed(requests[2])["path"], "/v1/push");
  EXPECT_EQ(h->logs(), std::vector<std::string>{PushLog::relayRejected(302)});
}

TEST_F(PushEndToEnd, RevokeAsksTheRelayToForget) {
  auto h = harness();
  h->sync(h->push->revoke({h->relayRegistration(test::kRelayDevice)}));
  auto requests = relay_.requests();
  ASSERT_EQ(requests.size(), 1u);
  json::Value r = parsed(requests[0]);
  EXPECT_EQ(r["method"], "DELETE");
  EXPECT_EQ(r["path"], "/v1/push");
  EXPECT_EQ(r["body"], R"({"deviceID":")" + test::kRelayDevice + R"("})");
  EXPECT_EQ(r["headers"]["authorization"], "Bearer " + std::string(64, 'e'));
  // The fake answers 202: anything but 200 or 401 is a failed revocation.
  EXPECT_EQ(h->logs(), std::vector<std::string>{std::string(PushLog::kRevokeFailed)});
}
