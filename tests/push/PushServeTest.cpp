// The road of an agent's question to the phones through the real `tarnwick serve`: the service is
// pointed at fake Apple and relay servers by its environment, an ask is created over the API, and
// both servers must receive it; the status command then shows the push line.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "PushTestSupport.hpp"
#include "base/Base64.hpp"
#include "base/Files.hpp"
#include "base/Json.hpp"
#include "base/Process.hpp"
#include "base/Text.hpp"
#include "push/PushPayload.hpp"
#include "support/ScopedEnv.hpp"
#include "support/Service.hpp"

using namespace tarnwick;

namespace {

// Verifies a token with python3-jwt, its issue time too.
constexpr const char* kVerifyTokenPrintingIssuer = R"(
import sys, jwt
claims = jwt.decode(sys.argv[2], open(sys.argv[1]).read(), algorithms=["ES256"])
print(jwt.get_unverified_header(sys.argv[2])["kid"], claims["iss"])
)";

}  // namespace

TEST(PushServe, AnAskCreatedThroughTheAPIReachesApplesServiceAndTheRelay) {
  test::TempHome servers;
  auto cert = test::makeCertificate(servers.path());
  test::FakeServer apple("fake_apple_push.js", cert, servers.path() / "apple");
  test::FakeServer relay("fake_relay.js", cert, servers.path() / "relay");
  const std::string origin = "https://" + relay.hostPort();
  test::ScopedEnv appleHost("TARNWICK_APNS_HOST", apple.hostPort());
  test::ScopedEnv sandboxHost("TARNWICK_APNS_SANDBOX_HOST", apple.hostPort());
  test::ScopedEnv relayOrigin("TARNWICK_PUSH_RELAY_ORIGIN", origin);
  test::ScopedEnv caBundle("TARNWICK_PUSH_CA_BUNDLE", cert.cert.string());

  test::TempHome home;
  test::Service service(home);
  // The developer's own Apple key and identifiers in the configuration.
  auto key = test::makeP256Key(home.state(), "key");
  std::filesystem::rename(key.pkcs8, home.state() / "apns.p8");
  json::Value config = json::parse(home.readFile(".tarnwick/config.json"));
  config["apns"] = json::parse(
      R"({"keyPath":"~/.tarnwick/apns.p8","keyId":"KEY1234567","teamId":"TEAM123456","topic":"dev.mirrow.app"})");
  files::atomicWrite(home.state() / "config.json", json::encode(config), 0600);
  service.start();

  const std::string appleToken = std::string(62, 'a') + "AB";  // stored and addressed in lower case
  auto registered =
      service.post("/v1/devices", R"({"apnsToken":")" + appleToken + R"(","name":"Mac's phone","sandbox":true})");
  ASSERT_EQ(registered.status, 200) << registered.body << service.err();
  const std::string relayKey(32, '\x33');
  const std::string deviceID = "0f8fad5b-d9cb-469f-a165-70867728950e";
  json::Value registration = {{"url", origin},
                              {"deviceID", deviceID},
                              {"sendToken", std::string(64, '7')},
                              {"expiresAt", static_cast<int64_t>(std::time(nullptr)) + 86400},
                              {"encryptionKeyID", "9b2b2c3d-1111-4222-8333-944455556666"},
                              {"encryptionKey", base64::encode(relayKey)}};
  json::Value device = {
      {"apnsToken", std::string(64, 'c')}, {"name", "Relay phone"}, {"sandbox", false}, {"relay", registration}};
  ASSERT_EQ(service.post("/v1/devices", json::encode(device)).status, 200);

  auto created = service.post(
      "/v1/ask",
      R"({"title":"Deploy to production?","options":["Yes","No"],"from":{"agent":"claude","name":"Claude","project":"web"}})");
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = created.json()["id"];

  auto appleRequests = apple.waitForRequests(1);
  ASSERT_EQ(appleRequests.size(), 1u);
  json::Value a = json::parse(appleRequests[0]);
  EXPECT_EQ(a["httpVersion"], "2.0");
  EXPECT_EQ(a["method"], "POST");
  EXPECT_EQ(a["path"], "/3/device/" + text::asciiLower(appleToken));
  EXPECT_EQ(a["headers"]["apns-topic"], "dev.mirrow.app");
  EXPECT_EQ(a["headers"]["apns-push-type"], "alert");
  EXPECT_EQ(a["headers"]["apns-priority"], "10");
  EXPECT_EQ(a["headers"]["content-type"], "application/json");
  std::string authorization = a["headers"]["authorization"];
  ASSERT_TRUE(authorization.starts_with("bearer "));
  EXPECT_EQ(test::python(kVerifyTokenPrintingIssuer, {key.publicKey.string(), authorization.substr(7)}),
            "KEY1234567 TEAM123456\n");
  const std::string standard = a["body"];
  json::Value payload = json::parse(standard);
  EXPECT_EQ(payload["itemId"], id);
  EXPECT_EQ(payload["kind"], "ask");
  EXPECT_EQ(payload["agent"], "claude");
  EXPECT_EQ(payload["senderName"], "Claude");
  EXPECT_EQ(payload["aps"]["alert"], json::parse(R"({"title":"Claude · web","body":"Deploy to production?"})"));
  EXPECT_EQ(payload["aps"]["category"], "MIRROW_ASK");
  EXPECT_EQ(payload["aps"]["thread-id"], "claude");

  auto relayRequests = relay.waitForRequests(1);
  ASSERT_EQ(relayRequests.size(), 1u);
  json::Value r = json::parse(relayRequests[0]);
  EXPECT_EQ(r["path"], "/v1/push");
  EXPECT_EQ(r["headers"]["authorization"], "Bearer " + std::string(64, '7'));
  json::Value body = json::parse(r["body"].get<std::string>());
  EXPECT_EQ(body["itemID"], id);
  EXPECT_EQ(body["deviceID"], deviceID);
  EXPECT_EQ(test::python(test::kOpenSealed, {base64::encode(relayKey), body["sealed"].get<std::string>(),
                                             "mirrow.push.v1|" + deviceID + "|" + id}),
            PushPayload::encode(PushPayload::relayForm(json::decode<PushPayload::Payload>(standard), "Claude")));

  // The status command reports the relay road.
  auto status = process::run(TARNWICK_BIN, {"status"}, {.timeout = 30});
  EXPECT_EQ(status.status, 0) << status.output;
  EXPECT_NE(status.output.find("Phone notifications: relay configured (1 phones)\n"), std::string::npos)
      << status.output;
}
