// The account client against the Node stand-in's account service, and its error and summary rules.
#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/Base64.hpp"
#include "base/Json.hpp"
#include "client/Outbound.hpp"
#include "connect/AccountClient.hpp"
#include "connect/IceURLs.hpp"
#include "connect/SignalingTestSupport.hpp"
#include "core/ServiceError.hpp"
#include "http/Target.hpp"
#include "projects/Sites.hpp"
#include "support/Await.hpp"
#include "support/ConnectStandin.hpp"
#include "support/TempHome.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using connect::AccountClient;
using connect::AccountError;
using connect::AccountSummary;
using test::ConnectStandin;
using namespace test::connect;

struct Accounts : StandinFixture {
  std::shared_ptr<const connect::DeviceIdentity> mac = newIdentity();

  AccountClient client(std::shared_ptr<const connect::DeviceIdentity> who = nullptr,
                       std::chrono::milliseconds timeout = AccountClient::kTimeout) {
    return AccountClient(standin.base(), who ? who : mac, pool.executor(), timeout);
  }
  json::Value last() { return standin.requests().back(); }
  AccountSummary signIn(const AccountClient& c, const std::string& email, const std::string& kind,
                        const std::string& name) {
    run(c.requestCode(email));
    auto code = standin.control("GET", "codes")[email].get<std::string>();
    return run(c.verify(email, code, kind, name));
  }
  void expectRecord(const std::string& method, const std::string& path, const std::optional<json::Value>& body,
                    bool isSigned) {
    auto r = last();
    SCOPED_TRACE(method + " " + path);
    EXPECT_EQ(r["method"], method);
    EXPECT_EQ(r["url"], path);
    EXPECT_EQ(r["signed"].get<bool>(), isSigned);
    EXPECT_EQ(r["verified"].get<bool>(), isSigned);
    if (body) {
      EXPECT_EQ(json::parse(r["body"].get<std::string>()), *body);
      EXPECT_EQ(r["headers"]["content-type"], "application/json");
    } else {
      EXPECT_EQ(r["bodyLength"], 0);
      EXPECT_FALSE(r["headers"].contains("content-type"));
    }
  }
};

template <class F>
std::optional<AccountError> accountErrorOf(F f) {
  try {
    f();
  } catch (const AccountError& e) {
    return e;
  }
  return std::nullopt;
}

TEST(AccountErrors, CodesMapExactlyAndEverythingElseIsUnavailable) {
  test::TempHome home;
  using C = AccountError::Case;
  struct Case {
    std::string code;
    int status;
    AccountError want;
  } cases[] = {
      {"wrong_code", 400, AccountError(C::wrongCode)},
      {"code_expired", 400, AccountError(C::codeExpired)},
      {"not_signed_in", 401, AccountError(C::notSignedIn)},
      {"stale", 401, AccountError(C::notSignedIn)},
      {"unsigned", 401, AccountError(C::notSignedIn)},
      {"bad_signature", 401, AccountError(C::notSignedIn)},
      {"replayed", 401, AccountError(C::notSignedIn)},
      {"too_many", 429, AccountError(C::tooMany)},
      {"apple_rejected", 401, AccountError(C::appleRejected)},
      {"too_many_devices", 403, AccountError(C::tooManyDevices)},
      {"Too_Many", 429, AccountError(C::unavailable, "429 Too_Many")},
      {"", 500, AccountError(C::unavailable, "500 ")},
      {"other", 0, AccountError(C::unavailable, "0 other")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(AccountError::from(c.code, c.status), c.want);
  }
  EXPECT_NE(AccountError(C::unavailable, "1 "), AccountError(C::unavailable, "2 "));
  EXPECT_STREQ(AccountError(C::unavailable, "500 ").what(), "unavailable(\"500 \")");
}

TEST(AccountSummaries, DecodeAndEncodeTheSameKeys) {
  test::TempHome home;
  const std::string withoutEmail =
      R"({"product":"p","device":"d","account":{"id":"a","apple":true,"createdAt":1.5},)"
      R"("devices":[{"id":"i","name":"Mac","kind":"mac","publicKey":"BA==","createdAt":2,"lastSeen":3.25}]})";
  auto s = json::decode<AccountSummary>(withoutEmail);
  EXPECT_FALSE(s.account.email);
  EXPECT_TRUE(s.account.apple);
  EXPECT_DOUBLE_EQ(s.account.createdAt, 1.5);
  ASSERT_EQ(s.devices.size(), 1u);
  EXPECT_DOUBLE_EQ(s.devices[0].lastSeen, 3.25);
  auto encoded = json::encode(s);
  EXPECT_EQ(encoded.find("email"), std::string::npos);
  EXPECT_EQ(json::decode<AccountSummary>(encoded), s);

  s.account.email = "dev@example.com";
  EXPECT_EQ(json::decode<AccountSummary>(json::encode(s)), s);

  EXPECT_THROW(
      json::decode<AccountSummary>(R"({"product":"p","device":"d","account":{"id":"a","apple":true,"createdAt":1}})"),
      DecodeError);
  EXPECT_THROW(json::decode<AccountSummary>(
                   R"({"product":"p","device":"d","account":{"id":"a","apple":"yes","createdAt":1},"devices":[]})"),
               DecodeError);
}

TEST(AccountRelays, OddTurnAnswersGiveNoServersAndNonJsonFails) {
  test::TempHome home;
  for (const char* answer : {R"({"iceServers":"turn:x"})", "{}", "[]", R"({"iceServers":[1]})",
                             R"({"iceServers":[{"urls":["stun:x:3478"]}]})"}) {
    SCOPED_TRACE(answer);
    EXPECT_TRUE(AccountClient::relayServers(answer).empty());
  }
  EXPECT_THROW(AccountClient::relayServers("<html>"), DecodeError);
  EXPECT_EQ(
      AccountClient::relayServers(
          R"({"iceServers":[{"urls":["turn:h:3478?transport=udp","turn:h:3478?transport=udp"],"username":"u","credential":"c"}]})"),
      std::vector<std::string>{"turn:u:c@h:3478?transport=udp"});
}

TEST_F(Accounts, EachOperationSendsItsMethodPathBodyAndSignature) {
  auto c = client();
  run(c.requestCode("dev@example.com"));
  expectRecord("POST", "/v1/auth/email/start", json::Value{{"email", "dev@example.com"}}, false);
  auto code = standin.control("GET", "codes")["dev@example.com"].get<std::string>();

  auto summary = run(c.verify("dev@example.com", code, "mac", "Studio"));
  expectRecord("POST", "/v1/auth/email/verify",
               json::Value{{"email", "dev@example.com"}, {"code", code}, {"kind", "mac"}, {"name", "Studio"}}, true);
  EXPECT_EQ(summary.device, mac->id());
  EXPECT_EQ(summary.account.email, "dev@example.com");
  EXPECT_FALSE(summary.account.apple);
  ASSERT_EQ(summary.devices.size(), 1u);
  EXPECT_EQ(summary.devices[0].kind, "mac");
  EXPECT_EQ(summary.devices[0].publicKey, base64::encode(mac->publicKey()));

  // A phone joins the account; the Mac sees it, renames it and removes it.
  auto phone = newIdentity();
  signIn(client(phone), "dev@example.com", "iphone", "Pocket");
  summary = run(c.me());
  expectRecord("GET", "/v1/me", std::nullopt, true);
  ASSERT_EQ(summary.devices.size(), 2u);
  EXPECT_EQ(summary.devices[1].id, phone->id());
  EXPECT_EQ(summary.devices[1].kind, "iphone");

  run(c.rename(phone->id(), "Pocket 2"));
  expectRecord("PATCH", "/v1/devices/" + phone->id(), json::Value{{"name", "Pocket 2"}}, true);
  EXPECT_EQ(run(c.me()).devices[1].name, "Pocket 2");
  run(c.remove(phone->id()));
  expectRecord("DELETE", "/v1/devices/" + phone->id(), std::nullopt, true);
  EXPECT_EQ(run(c.me()).devices.size(), 1u);

  auto servers = run(c.turn());
  expectRecord("GET", "/v1/turn", std::nullopt, true);
  ASSERT_EQ(servers.size(), 1u);
  // coturn's REST credentials: "<expiry>:<user>" and Base64 of HMAC-SHA1 under the shared secret.
  auto at = servers[0].find('@');
  auto user = servers[0].substr(5, servers[0].find("%3A") - 5);
  auto expiry = std::stoll(user);
  auto now = wallMillis() / 1000;
  EXPECT_GE(expiry, now + 3590);
  EXPECT_LE(expiry, now + 3610);
  std::string username = user + ":tarnwick";
  unsigned char mac1[20];
  unsigned int size = 0;
  HMAC(EVP_sha1(), "turn-secret", 11, reinterpret_cast<const unsigned char*>(username.data()), username.size(), mac1,
       &size);
  std::string credential = base64::encode(std::string(reinterpret_cast<char*>(mac1), size));
  EXPECT_EQ(servers[0],
            "turn:" + encodePathSegment(username) + ":" + encodePathSegment(credential) + servers[0].substr(at));
  EXPECT_EQ(servers[0].substr(at), "@127.0.0.1:3478?transport=udp");

  run(c.deleteAccount());
  expectRecord("DELETE", "/v1/me", std::nullopt, true);
  auto gone = accountErrorOf([&] { run(c.me()); });
  EXPECT_EQ(gone, AccountError(AccountError::Case::notSignedIn));
}

TEST_F(Accounts, AppleSignInAndItsRefusal) {
  auto c = client();
  auto summary = run(c.signInWithApple("apple-token-accepted", "mac", "Studio"));
  expectRecord("POST", "/v1/auth/apple",
               json::Value{{"identityToken", "apple-token-accepted"}, {"kind", "mac"}, {"name", "Studio"}}, true);
  EXPECT_TRUE(summary.account.apple);
  EXPECT_FALSE(summary.account.email);
  auto refused = accountErrorOf([&] { run(c.signInWithApple("forged", "mac", "Studio")); });
  EXPECT_EQ(refused, AccountError(AccountError::Case::appleRejected));
}

TEST_F(Accounts, RefusalsAreReadFromTheAnswer) {
  auto c = client();
  signIn(c, "dev@example.com", "mac", "Studio");
  run(c.requestCode("dev@example.com"));
  auto wrong = accountErrorOf([&] { run(c.verify("dev@example.com", "no", "mac", "Studio")); });
  EXPECT_EQ(wrong, AccountError(AccountError::Case::wrongCode));
  auto expired = accountErrorOf([&] { run(c.verify("nobody@example.com", "1", "mac", "Studio")); });
  EXPECT_EQ(expired, AccountError(AccountError::Case::codeExpired));

  using C = AccountError::Case;
  struct Case {
    int status;
    std::string body;
    AccountError want;
  } cases[] = {
      {401, R"({"error":"replayed"})", AccountError(C::notSignedIn)},
      {401, R"({"error":"bad_signature"})", AccountError(C::notSignedIn)},
      {429, R"({"error":"too_many"})", AccountError(C::tooMany)},
      {429, R"({"error":"Too_Many"})", AccountError(C::unavailable, "429 Too_Many")},
      {500, "<html><body>Internal Server Error</body></html>", AccountError(C::unavailable, "500 ")},
      {400, R"({"error":5})", AccountError(C::unavailable, "400 ")},
      {403, R"(["error"])", AccountError(C::unavailable, "403 ")},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.body);
    standin.script({{"path", "/v1/me"}, {"status", k.status}, {"body", k.body}});
    EXPECT_EQ(accountErrorOf([&] { run(c.me()); }), k.want);
  }
  // Any 2xx with any body succeeds where nothing is read from it.
  standin.script({{"path", "/v1/auth/email/start"}, {"status", 204}});
  EXPECT_NO_THROW(run(c.requestCode("dev@example.com")));
  standin.script({{"path", "/v1/me"}, {"method", "DELETE"}, {"status", 200}, {"body", "<html>"}});
  EXPECT_NO_THROW(run(c.deleteAccount()));
  // A summary that does not decode is the decoder's failure.
  standin.script({{"path", "/v1/me"}, {"status", 200}, {"body", R"({"product":"p"})"}});
  EXPECT_THROW(run(c.me()), DecodeError);
  standin.script({{"path", "/v1/turn"}, {"status", 200}, {"body", "<html>"}});
  EXPECT_THROW(run(c.turn()), DecodeError);
  standin.script({{"path", "/v1/turn"}, {"status", 200}, {"body", R"({"iceServers":"x"})"}});
  EXPECT_TRUE(run(c.turn()).empty());
}

TEST_F(Accounts, DeviceIdsOutsideTheirFormAreRefusedBeforeAnyRequest) {
  auto c = client();
  for (std::string id : {std::string("../me"), std::string(32, 'A'), std::string(31, 'a'), std::string(33, 'a'),
                         std::string("0123456789abcdef0123456789abcde/"), std::string("%2e%2e%2fme")}) {
    SCOPED_TRACE(id);
    try {
      run(c.remove(id));
      ADD_FAILURE() << "sent";
    } catch (const ServiceError& e) {
      EXPECT_EQ(e.kind(), ServiceError::Kind::badRequest);
    }
    EXPECT_THROW(run(c.rename(id, "x")), ServiceError);
  }
  EXPECT_TRUE(standin.requests().empty());
}

// Every service on this machine probes the listeners of Node programs for a development server, so
// other tests' probes reach the stand-in: they are answered, and never counted among the requests.
TEST_F(Accounts, AnotherServicesSiteProbeIsNoRequestOfTheTest) {
  EXPECT_TRUE(Sites::isHTTP(LocalListener{standin.port(), "node", true, "127.0.0.1"}));
  EXPECT_EQ(accountErrorOf([&] { run(client().me()); }), AccountError(AccountError::Case::notSignedIn));
  auto all = standin.requests();
  ASSERT_EQ(all.size(), 1u) << json::encode(all);
  EXPECT_EQ(all[0]["url"], "/v1/me");
}

TEST_F(Accounts, AServiceThatNeverAnswersTimesOut) {
  standin.script({{"path", "/v1/me"}, {"hang", true}});
  auto c = client(nullptr, 500ms);
  try {
    run(c.me());
    ADD_FAILURE() << "answered";
  } catch (const outbound::Error& e) {
    EXPECT_EQ(e.kind(), outbound::Error::Kind::idle);
  }
  EXPECT_EQ(standin.requests().size(), 1u);
}

}  // namespace
}  // namespace tarnwick
