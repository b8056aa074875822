// The tunnel and account routes of the composed service over real HTTP, the tunnel on a scripted
// WebRTC back end and the maker's service played by the Node stand-in.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/Base64.hpp"
#include "base/Json.hpp"
#include "connect/ConnectTestSupport.hpp"
#include "connect/DeviceIdentity.hpp"
#include "connect/Direct.hpp"
#include "connect/PeerStore.hpp"
#include "support/ConnectService.hpp"
#include "support/Eventually.hpp"

using namespace tarnwick;
using namespace tarnwick::connect;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::string keyOf(int n) { return DeviceIdentity::software(std::string(31, '\0') + char(n)).publicKey(); }

std::string pinBody(std::string_view key) { return json::encode(json::Value{{"publicKey", base64::encode(key)}}); }

std::map<std::string, std::string> linkFields(const std::string& link) {
  const std::string prefix = "mirrow://direct?";
  EXPECT_TRUE(link.starts_with(prefix)) << link;
  std::map<std::string, std::string> out;
  std::string query = link.substr(prefix.size());
  size_t at = 0;
  while (at <= query.size()) {
    size_t end = query.find('&', at);
    if (end == std::string::npos) end = query.size();
    std::string part = query.substr(at, end - at);
    size_t eq = part.find('=');
    std::string value;
    for (size_t i = eq + 1; i < part.size(); ++i) {
      if (part[i] == '%' && i + 2 < part.size() + 1) {
        value += static_cast<char>(std::stoi(part.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        value += part[i];
      }
    }
    out[part.substr(0, eq)] = value;
    at = end + 1;
  }
  return out;
}

std::vector<json::Value> requestsTo(test::ConnectService& s, const std::string& path) {
  std::vector<json::Value> out;
  for (const auto& r : s.standin().requests())
    if (r.at("path") == path) out.push_back(r);
  return out;
}

std::vector<std::string> recent(const test::ConnectService& s) { return s.direct()->status().recent; }

bool anyLineEndsWith(const std::vector<std::string>& lines, const std::string& text) {
  for (const auto& l : lines)
    if (l.ends_with(text)) return true;
  return false;
}

}  // namespace

TEST(DirectRoutes, WithoutATunnelOnlyTheStatusAnswers) {
  test::ConnectService s(test::ConnectService::Options{.tunnel = false});
  ASSERT_EQ(s.direct(), nullptr);
  std::string phone = s.pairPhone("Anna");
  auto status = s.api().get("/v1/direct", s.master());
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.body, R"({"enabled":false,"phones":[],"recent":[]})");
  struct Case {
    std::string method, path, key;
    int status;
  };
  const std::vector<Case> cases = {
      {"POST", "/v1/direct/pin", s.master(), 401},
      {"POST", "/v1/direct/pin", phone, 404},
      {"POST", "/v1/direct/invite", s.master(), 404},
      {"POST", "/v1/direct/revoke", s.master(), 404},
      {"GET", "/v1/account", s.master(), 404},
      {"POST", "/v1/account/code", s.master(), 404},
      {"POST", "/v1/account/verify", s.master(), 404},
      {"POST", "/v1/account/apple", s.master(), 404},
      {"POST", "/v1/account/remove", s.master(), 404},
      {"POST", "/v1/account/delete", s.master(), 404},
      {"POST", "/v1/pair/account", "", 404},
      {"GET", "/v1/direct", phone, 401},
      {"GET", "/v1/account", phone, 401},
  };
  for (const auto& c : cases) {
    auto r =
        s.api().request(c.method, c.path, "not json", c.key.empty() ? std::nullopt : std::optional<std::string>(c.key));
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << r.body;
  }
  EXPECT_TRUE(s.reasonsAsked().size() == 1u);  // the pairing code only
}

TEST(DirectRoutes, PinChecksTheKeyAndFilesItUnderTheCaller) {
  test::ConnectService s;
  std::string annaID, benID;
  std::string anna = s.pairPhone("Anna", &annaID);
  std::string ben = s.pairPhone("Ben", &benID);
  std::string key = keyOf(1);
  std::string bad2 = key, bad3 = key;
  bad2[0] = 2;
  bad3[0] = 3;
  struct Case {
    std::string name, body;
    int status;
  };
  const std::vector<Case> cases = {
      {"64 bytes", pinBody(key.substr(0, 64)), 400},
      {"66 bytes", pinBody(key + "x"), 400},
      {"first byte 2", pinBody(bad2), 400},
      {"first byte 3", pinBody(bad3), 400},
      {"not base64", R"({"publicKey":"not base64!"})", 400},
      {"base64 with a line break", json::encode(json::Value{{"publicKey", base64::encode(key) + "\n"}}), 400},
      {"no key", "{}", 400},
      {"not json", "pin", 400},
  };
  for (const auto& c : cases) EXPECT_EQ(s.api().post("/v1/direct/pin", c.body, anna).status, c.status) << c.name;
  EXPECT_TRUE(s.direct()->peers()->all().empty());
  EXPECT_EQ(s.api().post("/v1/direct/pin", pinBody(key), s.master()).status, 401);

  auto first = s.api().post("/v1/direct/pin", pinBody(key), anna);
  ASSERT_EQ(first.status, 200) << first.body;
  auto details = first.json();
  EXPECT_EQ(details.at("macID"), s.direct()->identity().id());
  EXPECT_EQ(details.at("macKey"), base64::encode(s.direct()->identity().publicKey()));
  EXPECT_EQ(details.at("signaling"), s.standin().base());
  EXPECT_EQ(details.at("ice"), (json::Value{"stun:127.0.0.1:3478", "stun:127.0.0.2:3479"}));
  auto pinned = s.direct()->peers()->all();
  ASSERT_EQ(pinned.size(), 1u);
  EXPECT_EQ(pinned[0].name, "Anna");
  EXPECT_EQ(pinned[0].phoneID, annaID);
  const std::string device = DeviceIdentity::id(key);
  EXPECT_TRUE(anyLineEndsWith(recent(s), "pinned " + device.substr(0, 8) + " for Anna"));

  // The same key again from the same phone: same answer, the first pairing time kept, nobody removed.
  auto again = s.api().post("/v1/direct/pin", pinBody(key), anna);
  EXPECT_EQ(again.body, first.body);
  EXPECT_EQ(s.direct()->peers()->all()[0].pairedAt, pinned[0].pairedAt);
  EXPECT_EQ(s.api().get("/v1/phones", s.master()).json().size(), 2u);

  // From another paired phone: that is Anna paired again as Ben, so Anna goes.
  auto moved = s.api().post("/v1/direct/pin", pinBody(key), ben);
  ASSERT_EQ(moved.status, 200) << moved.body;
  auto phones = s.api().get("/v1/phones", s.master()).json();
  ASSERT_EQ(phones.size(), 1u);
  EXPECT_EQ(phones[0].at("id"), benID);
  EXPECT_EQ(s.direct()->peers()->all()[0].phoneID, benID);
  EXPECT_EQ(s.direct()->peers()->all()[0].name, "Ben");
  EXPECT_TRUE(anyLineEndsWith(recent(s), "replaced phone " + annaID.substr(0, 8)));
  EXPECT_TRUE(anyLineEndsWith(recent(s), "pinned " + device.substr(0, 8) + " for Ben"));
  EXPECT_EQ(s.api().get("/v1/items", anna).status, 401);
}

TEST(DirectRoutes, RevokeTakesAWholeIdOrSixCharactersOrMore) {
  test::ConnectService s;
  std::string anna = s.pairPhone("Anna");
  std::vector<std::string> ids;
  for (int n = 1; n <= 3; ++n) {
    ASSERT_EQ(s.api().post("/v1/direct/pin", pinBody(keyOf(n)), anna).status, 200);
    ids.push_back(DeviceIdentity::id(keyOf(n)));
  }
  struct Case {
    std::string name, body;
    int status;
    std::string revoked;
  };
  const std::vector<Case> cases = {
      {"five characters", json::encode(json::Value{{"id", ids[0].substr(0, 5)}}), 404, ""},
      {"unknown", json::encode(json::Value{{"id", "ffffffffffff"}}), 404, ""},
      {"empty", R"({"id":""})", 404, ""},
      {"not json", "x", 400, ""},
      {"six characters", json::encode(json::Value{{"id", ids[0].substr(0, 6)}}), 200, ids[0]},
      {"whole id", json::encode(json::Value{{"id", ids[1]}}), 200, ids[1]},
      {"revoked already", json::encode(json::Value{{"id", ids[1]}}), 404, ""},
  };
  for (const auto& c : cases) {
    auto r = s.api().post("/v1/direct/revoke", c.body, s.master());
    EXPECT_EQ(r.status, c.status) << c.name << " " << r.body;
    if (c.status == 200) EXPECT_EQ(r.body, json::encode(json::Value{{"revoked", c.revoked}})) << c.name;
  }
  auto left = s.direct()->peers()->all();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, ids[2]);
  EXPECT_EQ(s.api().post("/v1/direct/revoke", json::encode(json::Value{{"id", ids[2]}}), anna).status, 401);
}

TEST(DirectRoutes, InviteAsksTheOwnerAndLinksTheNewCode) {
  test::ConnectService s;
  auto pending = s.api().post("/v1/pair/code", "", s.master()).json().at("code").get<std::string>();
  s.ownerSays(false);
  auto refused = s.api().post("/v1/direct/invite", "", s.master());
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, R"({"error":"not_confirmed"})");
  EXPECT_EQ(s.reasonsAsked().back(), "pair a new phone with this Mac");
  // The pending code still works.
  auto paired = s.api().post("/v1/pair", json::encode(json::Value{{"code", pending}, {"name", "Anna"}}), std::nullopt);
  EXPECT_EQ(paired.status, 201) << paired.body;

  s.ownerSays(true);
  auto invite = s.api().post("/v1/direct/invite", "ignored", s.master());
  ASSERT_EQ(invite.status, 201) << invite.body;
  auto answer = invite.json();
  auto fields = linkFields(answer.at("link").get<std::string>());
  EXPECT_EQ(fields.size(), 6u);
  EXPECT_EQ(fields["c"], answer.at("code"));
  EXPECT_EQ(fields["m"], s.direct()->identity().id());
  EXPECT_EQ(fields["k"], base64::encode(s.direct()->identity().publicKey()));
  EXPECT_EQ(fields["s"], s.standin().base());
  EXPECT_EQ(fields["i"], "stun:127.0.0.1:3478,stun:127.0.0.2:3479");
  EXPECT_EQ(fields["n"], "Test Mac");
  EXPECT_NE(answer.at("link").get<std::string>().find("%2C"), std::string::npos);
  EXPECT_NE(answer.at("link").get<std::string>().find("%3A"), std::string::npos);
  auto byCode =
      s.api().post("/v1/pair", json::encode(json::Value{{"code", answer.at("code")}, {"name", "Ben"}}), std::nullopt);
  EXPECT_EQ(byCode.status, 201) << byCode.body;
}

TEST(DirectRoutes, SignInByCodeThenSummaryRemoveAndDelete) {
  test::ConnectService s;
  auto none = s.api().get("/v1/account", s.master());
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, R"({"signedIn":false})");

  auto sent = s.api().post("/v1/account/code", R"({"email":"dev@example.com"})", s.master());
  EXPECT_EQ(sent.status, 202);
  EXPECT_EQ(sent.body, R"({"sent":true})");
  auto wrong = s.api().post("/v1/account/verify", R"({"email":"dev@example.com","code":"x"})", s.master());
  EXPECT_EQ(wrong.status, 200);
  EXPECT_EQ(wrong.body, R"({"error":"wrong_code"})");

  // Signing in needs the owner: a master token alone cannot tie the computer to an account.
  s.ownerSays(false);
  auto code = s.standin().control("GET", "codes").at("dev@example.com").get<std::string>();
  auto refused = s.api().post("/v1/account/verify",
                              json::encode(json::Value{{"email", "dev@example.com"}, {"code", code}}), s.master());
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, R"({"error":"not_confirmed"})");
  EXPECT_EQ(s.reasonsAsked().back(), "sign this computer in to an account");
  EXPECT_EQ(s.api().post("/v1/account/apple", R"({"identityToken":"apple-token-accepted"})", s.master()).status, 403);
  s.ownerSays(true);

  auto verified = s.api().post("/v1/account/verify",
                               json::encode(json::Value{{"email", "dev@example.com"}, {"code", code}}), s.master());
  ASSERT_EQ(verified.status, 200) << verified.body;
  auto summary = verified.json();
  EXPECT_EQ(summary.at("account").at("email"), "dev@example.com");
  EXPECT_EQ(summary.at("device"), s.direct()->identity().id());
  ASSERT_EQ(summary.at("devices").size(), 1u);
  EXPECT_EQ(summary.at("devices")[0].at("kind"), "mac");
  EXPECT_EQ(summary.at("devices")[0].at("name"), "Test Mac");
  auto again = s.api().get("/v1/account", s.master()).json();
  EXPECT_EQ(again.at("account"), summary.at("account"));
  EXPECT_EQ(again.at("devices")[0].at("id"), summary.at("device"));

  // An unknown device id is the service's refusal; a malformed one never leaves.
  auto unknown =
      s.api().post("/v1/account/remove", json::encode(json::Value{{"id", std::string(32, 'a')}}), s.master());
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(unknown.body, R"({"error":"unavailable"})");
  EXPECT_EQ(s.api().post("/v1/account/remove", R"({"id":"../me"})", s.master()).status, 400);

  auto deleted = s.api().post("/v1/account/delete", "", s.master());
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.body, R"({"signedIn":false})");

  auto apple = s.api().post("/v1/account/apple", R"({"identityToken":"apple-token-accepted"})", s.master());
  ASSERT_EQ(apple.status, 200) << apple.body;
  EXPECT_EQ(apple.json().at("account").at("apple"), true);
  EXPECT_FALSE(apple.json().at("account").contains("email"));
  auto rejected = s.api().post("/v1/account/apple", R"({"identityToken":"other"})", s.master());
  EXPECT_EQ(rejected.body, R"({"error":"apple_rejected"})");
}

TEST(DirectRoutes, EveryAccountRefusalIsItsCodeUnderStatus200) {
  test::ConnectService s;
  struct Case {
    int status;
    std::string code, want;
  };
  const std::vector<Case> cases = {
      {400, "wrong_code", "wrong_code"},
      {400, "code_expired", "code_expired"},
      {401, "not_signed_in", "not_signed_in"},
      {401, "stale", "not_signed_in"},
      {429, "too_many", "too_many"},
      {401, "apple_rejected", "apple_rejected"},
      {403, "too_many_devices", "too_many_devices"},
      {503, "maintenance", "unavailable"},
      {500, "", "unavailable"},
  };
  for (const auto& c : cases) {
    json::Value body = c.code.empty() ? json::Value::object() : json::Value{{"error", c.code}};
    s.standin().script(json::Value{{"path", "/v1/auth/email/start"}, {"status", c.status}, {"body", body}});
    auto r = s.api().post("/v1/account/code", R"({"email":"a@b"})", s.master());
    EXPECT_EQ(r.status, 200) << c.code;
    EXPECT_EQ(r.body, json::encode(json::Value{{"error", c.want}})) << c.code;
  }
}

TEST(DirectRoutes, AccountBodiesAreReadLeniently) {
  test::ConnectService s;
  struct Case {
    std::string name, body;
  };
  const std::vector<Case> cases = {
      {"empty", ""},
      {"not json", "email=a"},
      {"an array", R"(["a"])"},
      {"a number", R"({"email":"a","n":1})"},
      {"null", R"({"email":null})"},
  };
  for (const auto& c : cases) {
    auto before = requestsTo(s, "/v1/auth/email/start");
    auto r = s.api().post("/v1/account/code", c.body, s.master());
    EXPECT_EQ(r.status, 202) << c.name << " " << r.body;
    auto after = requestsTo(s, "/v1/auth/email/start");
    ASSERT_EQ(after.size(), before.size() + 1) << c.name;
    EXPECT_EQ(after.back().at("body"), R"({"email":""})") << c.name;
  }
  auto verify = s.api().post("/v1/account/verify", R"({"email":"a@b","code":123456})", s.master());
  EXPECT_EQ(verify.status, 200);
  auto verifies = requestsTo(s, "/v1/auth/email/verify");
  ASSERT_EQ(verifies.size(), 1u);
  EXPECT_EQ(verifies[0].at("body"), R"({"code":"","email":"","kind":"mac","name":"Test Mac"})");
}

TEST(DirectRoutes, AStoppedAccountServiceIsAnInternalError) {
  test::ConnectService s;
  s.signIn("dev@example.com");
  s.stopStandin();
  auto code = s.api().post("/v1/account/code", R"({"email":"a@b"})", s.master());
  EXPECT_EQ(code.status, 500);
  EXPECT_EQ(code.body, R"({"error":"internal_error"})");
  auto summary = s.api().get("/v1/account", s.master());
  EXPECT_EQ(summary.status, 200);
  EXPECT_EQ(summary.body, R"({"signedIn":false})");
}

namespace {

// A device made and signed in by node:crypto (kind "none": never signed in), with its proofs.
struct NodeDevice {
  std::string id;
  std::vector<std::string> proofs;  // POST /v1/pair/account bodies
};

NodeDevice nodeDevice(test::ConnectService& s, const std::string& email, const std::string& kind,
                      const std::string& name, const std::vector<int64_t>& times) {
  std::string list;
  for (auto t : times) list += (list.empty() ? "" : ",") + std::to_string(t);
  auto out = test::connect::runTool("node", {std::string(TARNWICK_TEST_DATA) + "/connect/account_phone.js",
                                             s.standin().base(), email, kind, name, s.direct()->identity().id(), list});
  auto parsed = json::parse(out);
  NodeDevice d{parsed.at("id").get<std::string>(), {}};
  for (const auto& p : parsed.at("proofs")) d.proofs.push_back(json::encode(p));
  return d;
}

int64_t nowSeconds() { return static_cast<int64_t>(SystemClock().now().seconds()); }

}  // namespace

TEST(DirectRoutes, APhoneOfTheAccountPairsWithoutACode) {
  test::ConnectService s;
  s.signIn("dev@example.com");
  const int64_t now = nowSeconds();
  auto phone = nodeDevice(s, "dev@example.com", "iphone", "Anna's iPhone", {now, now - 100});
  auto otherMac = nodeDevice(s, "dev@example.com", "mac", "Other Mac", {now});
  auto stale = nodeDevice(s, "dev@example.com", "none", "Old", {now - 200});

  struct Refusal {
    std::string name, body;
    int status;
  };
  json::Value badKey = json::parse(phone.proofs[0]);
  badKey["publicKey"] = "not base64";
  json::Value otherTime = json::parse(phone.proofs[0]);
  otherTime["time"] = std::to_string(now + 1);
  const std::vector<Refusal> refusals = {
      {"not json", "proof", 400},
      {"a field missing", R"({"publicKey":"","time":"1","signature":""})", 400},
      {"key not base64", json::encode(badKey), 401},
      {"signature for another time", json::encode(otherTime), 401},
      {"out of its window", stale.proofs[0], 401},
      {"a Mac of the account", otherMac.proofs[0], 401},
  };
  for (const auto& r : refusals) {
    auto answer = s.api().post("/v1/pair/account", r.body, std::nullopt);
    EXPECT_EQ(answer.status, r.status) << r.name << " " << answer.body;
  }
  EXPECT_EQ(s.api().get("/v1/phones", s.master()).json().size(), 0u);

  auto paired = s.api().post("/v1/pair/account", phone.proofs[0], std::nullopt);
  ASSERT_EQ(paired.status, 201) << paired.body;
  auto answer = paired.json();
  EXPECT_EQ(answer.at("name"), "Test Mac");
  EXPECT_EQ(answer.at("url"), "");
  const std::string key = answer.at("key").get<std::string>();
  EXPECT_EQ(s.api().get("/v1/items", key).status, 200);
  auto phones = s.api().get("/v1/phones", s.master()).json();
  ASSERT_EQ(phones.size(), 1u);
  EXPECT_EQ(phones[0].at("name"), "Anna's iPhone");
  auto pinned = s.direct()->peers()->all();
  ASSERT_EQ(pinned.size(), 1u);
  EXPECT_EQ(pinned[0].id, phone.id);
  EXPECT_EQ(pinned[0].phoneID, phones[0].at("id"));
  EXPECT_TRUE(anyLineEndsWith(recent(s), "paired " + phone.id.substr(0, 8) + " through the account"));

  // The same proof again is refused: it was used.
  EXPECT_EQ(s.api().post("/v1/pair/account", phone.proofs[0], std::nullopt).status, 401);

  // Pairing again replaces the earlier pairing: one entry, the old key gone.
  auto again = s.api().post("/v1/pair/account", phone.proofs[1], std::nullopt);
  ASSERT_EQ(again.status, 201) << again.body;
  auto after = s.api().get("/v1/phones", s.master()).json();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_NE(after[0].at("id"), phones[0].at("id"));
  EXPECT_EQ(s.api().get("/v1/items", key).status, 401);
  EXPECT_EQ(s.api().get("/v1/items", again.json().at("key").get<std::string>()).status, 200);
  EXPECT_EQ(s.direct()->peers()->all().size(), 1u);
  EXPECT_EQ(s.direct()->peers()->all()[0].phoneID, after[0].at("id"));
  EXPECT_TRUE(anyLineEndsWith(recent(s), "replaced phone " + phones[0].at("id").get<std::string>().substr(0, 8)));
}

TEST(DirectRoutes, AccountPairingTakesItsAttemptBeforeAskingTheAccount) {
  test::ConnectService s;
  s.signIn("dev@example.com");
  const int64_t now = nowSeconds();
  auto stranger = nodeDevice(s, "x@example.com", "none", "Stranger", std::vector<int64_t>(20, now));
  auto phone = nodeDevice(s, "dev@example.com", "iphone", "Anna's iPhone", {now, now});
  auto first = s.api().post("/v1/pair/account", phone.proofs[0], std::nullopt);
  ASSERT_EQ(first.status, 201) << first.body;
  const std::string key = first.json().at("key").get<std::string>();
  for (int i = 0; i < 19; ++i) {
    auto r = s.api().post("/v1/pair/account", stranger.proofs[i], std::nullopt);
    EXPECT_EQ(r.status, 401) << i << " " << r.body;
  }
  auto asked = [&] {
    size_t n = 0;
    for (const auto& r : s.standin().requests())
      if (r.at("path") == "/v1/me") ++n;
    return n;
  };
  const size_t before = asked();
  auto refused = s.api().post("/v1/pair/account", stranger.proofs[19], std::nullopt);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, R"({"error":"too_many"})");
  // The account phone pairing again is refused too (the limit is shared), and keeps its pairing.
  EXPECT_EQ(s.api().post("/v1/pair/account", phone.proofs[1], std::nullopt).status, 429);
  EXPECT_EQ(asked(), before) << "the account service is not asked past the limit";
  EXPECT_EQ(s.api().get("/v1/phones", s.master()).json().size(), 1u);
  EXPECT_EQ(s.api().get("/v1/items", key).status, 200);
  EXPECT_EQ(s.direct()->peers()->all().size(), 1u);
  // A code pairing shares the same limit.
  auto code = s.api().post("/v1/pair/code", "", s.master()).json().at("code");
  EXPECT_EQ(s.api().post("/v1/pair", json::encode(json::Value{{"code", code}, {"name", "B"}}), std::nullopt).status,
            429);
}

TEST(DirectRoutes, AnUnsaveablePinsFileLeavesThePhonePaired) {
  test::ConnectService s;
  s.signIn("dev@example.com");
  auto phone = nodeDevice(s, "dev@example.com", "iphone", "Anna's iPhone", {nowSeconds()});
  // A folder where the pins file goes: its save cannot replace it.
  fs::create_directories(s.home().state() / "connect-peers.json" / "in-the-way");
  auto r = s.api().post("/v1/pair/account", phone.proofs[0], std::nullopt);
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(r.body, R"({"error":"internal_error"})");
  auto phones = s.api().get("/v1/phones", s.master()).json();
  ASSERT_EQ(phones.size(), 1u);
  EXPECT_EQ(phones[0].at("name"), "Anna's iPhone");
}

TEST(DirectRoutes, RemovingAPhoneRevokesItsKeysOffTheRequestThread) {
  test::ConnectService s;
  std::string annaID;
  std::string anna = s.pairPhone("Anna", &annaID);
  std::string ben = s.pairPhone("Ben");
  ASSERT_EQ(s.api().post("/v1/direct/pin", pinBody(keyOf(1)), anna).status, 200);
  ASSERT_EQ(s.api().post("/v1/direct/pin", pinBody(keyOf(2)), ben).status, 200);
  auto removed = s.api().post("/v1/phones/remove", json::encode(json::Value{{"nameOrID", "Anna"}}), s.master());
  EXPECT_EQ(removed.status, 200) << removed.body;
  auto left = s.direct()->peers()->all();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, DeviceIdentity::id(keyOf(2)));
  EXPECT_TRUE(anyLineEndsWith(recent(s), "revoked " + DeviceIdentity::id(keyOf(1)).substr(0, 8) + " (phone removed)"));
  // What is on disk agrees: a fresh store reads the one key left.
  PeerStore reread(s.home().state() / "connect-peers.json");
  ASSERT_EQ(reread.all().size(), 1u);
  EXPECT_EQ(reread.all()[0].id, left[0].id);
}
