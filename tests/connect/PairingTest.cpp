#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/Base64.hpp"
#include "base/Crypto.hpp"
#include "connect/AccountPairing.hpp"
#include "connect/DeviceIdentity.hpp"
#include "connect/IceURLs.hpp"
#include "connect/PairingProof.hpp"
#include "core/Credentials.hpp"

using namespace tarnwick;
using namespace tarnwick::connect;

namespace {

DeviceIdentity pairingPhone() { return DeviceIdentity::software(crypto::p256::PrivateKey::generateCompact().scalar()); }
const std::string kMac = "00112233445566778899aabbccddeeff";

}  // namespace

TEST(PairingProof, CodeHashTrimsBlanksOnlyAndIgnoresCase) {
  auto issued = Credentials::code();
  EXPECT_EQ(pairingProof::codeHash(issued), Credentials::hash(issued));
  EXPECT_EQ(pairingProof::codeHash("brave-otter-42"), crypto::sha256Hex("brave-otter-42"));
  EXPECT_EQ(pairingProof::codeHash(" \tBRAVE-Otter-42\t "), pairingProof::codeHash("brave-otter-42"));
  EXPECT_NE(pairingProof::codeHash("brave-otter-42\n"), pairingProof::codeHash("brave-otter-42"));
  // Letter case beyond ASCII goes through full case mapping.
  EXPECT_EQ(pairingProof::codeHash("ÄRGER"), pairingProof::codeHash("ärger"));
}

TEST(PairingProof, ProofTable) {
  auto phone = pairingPhone();
  auto hash = pairingProof::codeHash("brave-otter-42");
  auto proof = pairingProof::make(hash, phone.publicKey(), kMac, "nonce-1");
  EXPECT_EQ(proof.size(), 32u);
  EXPECT_EQ(proof, crypto::hmacSha256(hash, phone.publicKey() + kMac + "nonce-1"));
  EXPECT_EQ(pairingProof::makeFromCode("Brave-Otter-42 ", phone.publicKey(), kMac, "nonce-1"), proof);
  struct Case {
    std::string name, proof, key, mac, nonce;
    bool valid;
  };
  std::vector<Case> cases = {
      {"good", proof, phone.publicKey(), kMac, "nonce-1", true},
      {"31 bytes", proof.substr(0, 31), phone.publicKey(), kMac, "nonce-1", false},
      {"33 bytes", proof + "x", phone.publicKey(), kMac, "nonce-1", false},
      {"other mac", proof, phone.publicKey(), "ffeeddccbbaa99887766554433221100", "nonce-1", false},
      {"other key", proof, pairingPhone().publicKey(), kMac, "nonce-1", false},
      {"other nonce", proof, phone.publicKey(), kMac, "nonce-2", false},
      {"empty", "", phone.publicKey(), kMac, "nonce-1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pairingProof::check(c.proof, hash, c.key, c.mac, c.nonce), c.valid);
    EXPECT_EQ(pairingProof::checkCode(c.proof, "BRAVE-otter-42", c.key, c.mac, c.nonce), c.valid);
  }
}

TEST(AccountPairing, CheckTable) {
  auto phone = pairingPhone();
  const double now = 1'800'000'000.5;
  auto at = [&](int64_t t) { return accountPairing::sign(phone, kMac, t); };
  EXPECT_EQ(accountPairing::text(kMac, 1'800'000'000), "mirrow-account-pair-v1\n" + kMac + "\n1800000000");
  EXPECT_EQ(accountPairing::text(kMac, 1'800'000'000).size(), 66u);
  EXPECT_EQ(accountPairing::text(kMac, -5), "mirrow-account-pair-v1\n" + kMac + "\n-5");

  auto withField = [](accountPairing::Fields f, const std::string& key, std::string value) {
    f[key] = std::move(value);
    return f;
  };
  auto without = [](accountPairing::Fields f, const std::string& key) {
    f.erase(key);
    return f;
  };
  auto good = at(1'800'000'000);
  auto plusSigned = accountPairing::sign(phone, kMac, 1'800'000'000);
  struct Case {
    std::string name;
    accountPairing::Fields fields;
    std::string mac;
    double now;
    bool valid;
  };
  std::vector<Case> cases = {
      {"good", good, kMac, now, true},
      // The fraction of now counts: 120.5 s is outside.
      {"120 s before", at(1'800'000'000 - 120), kMac, 1'800'000'000, true},
      {"120.5 s before", at(1'800'000'000 - 120), kMac, now, false},
      {"121 s before", at(1'800'000'000 - 121), kMac, 1'800'000'000, false},
      {"120 s ahead", at(1'800'000'000 + 120), kMac, 1'800'000'000, true},
      {"121 s ahead", at(1'800'000'000 + 121), kMac, 1'800'000'000, false},
      {"leading plus", withField(plusSigned, "time", "+1800000000"), kMac, now, true},
      {"blank before", withField(good, "time", " 1800000000"), kMac, now, false},
      {"blank after", withField(good, "time", "1800000000 "), kMac, now, false},
      {"fraction", withField(good, "time", "1800000000.0"), kMac, now, false},
      {"empty time", withField(good, "time", ""), kMac, now, false},
      {"sign only", withField(good, "time", "+"), kMac, now, false},
      {"int64 overflow", withField(good, "time", "9223372036854775808"), kMac, now, false},
      {"no time", without(good, "time"), kMac, now, false},
      {"no key", without(good, "publicKey"), kMac, now, false},
      {"no signature", without(good, "signature"), kMac, now, false},
      {"key with a line break", withField(good, "publicKey", std::string(good.at("publicKey")).insert(8, "\n")), kMac,
       now, false},
      {"signature with a blank", withField(good, "signature", std::string(good.at("signature")).insert(8, " ")), kMac,
       now, false},
      {"other mac", good, "ffeeddccbbaa99887766554433221100", now, false},
      {"signature of another time", withField(good, "time", "1800000001"), kMac, now, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = accountPairing::check(c.fields, c.mac, c.now);
    EXPECT_EQ(id.has_value(), c.valid);
    if (id) {
      EXPECT_EQ(*id, phone.id());
    }
  }
  EXPECT_EQ(accountPairing::parseTime("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(accountPairing::parseTime("9223372036854775807"), INT64_MAX);
  EXPECT_FALSE(accountPairing::parseTime("-9223372036854775809"));
  EXPECT_FALSE(accountPairing::parseTime("++1"));
  EXPECT_FALSE(accountPairing::parseTime("1e3"));
}

TEST(IceURLs, ConvertTable) {
  auto parse = [](const char* text) {
    std::vector<json::Value> out;
    for (auto& v : json::parse(text)) out.push_back(v);
    return out;
  };
  struct Case {
    std::string name, servers;
    std::vector<std::string> texts;
  };
  std::vector<Case> cases = {
      {"one string in capitals",
       R"([{"urls":"TURN:relay.example:3478","username":"user","credential":"pass"}])",
       {"turn:user:pass@relay.example:3478"}},
      {"tcp skipped, udp kept with its query",
       R"([{"urls":["turn:r:3478?transport=tcp","turn:r:3478?transport=udp"],"username":"u","credential":"c"}])",
       {"turn:u:c@r:3478?transport=udp"}},
      {"turns on 5349 skipped, on 443 kept without the query",
       R"([{"urls":["turns:r:5349","turns:r:443?transport=tcp"],"username":"u","credential":"c"}])",
       {"turns:u:c@r:443"}},
      {"reserved characters encoded",
       R"([{"urls":"turn:r:3478","username":"a@b:c","credential":"x/y+z"}])",
       {"turn:a%40b%3Ac:x%2Fy%2Bz@r:3478"}},
      {"unreserved kept, UTF-8 per byte",
       R"([{"urls":"turn:r:3478","username":"A-z.0_~","credential":"é"}])",
       {"turn:A-z.0_~:%C3%A9@r:3478"}},
      {"no credential", R"([{"urls":"turn:r:3478","username":"u"}])", {}},
      {"credential of another type", R"([{"urls":"turn:r:3478","username":"u","credential":5}])", {}},
      {"duplicates across servers",
       R"([{"urls":"turn:r:3478","username":"u","credential":"c"},{"urls":["turn:q:1","turn:r:3478"],"username":"u","credential":"c"}])",
       {"turn:u:c@r:3478", "turn:u:c@q:1"}},
      {"stun ignored", R"([{"urls":["stun:r:3478","stuns:r:443"],"username":"u","credential":"c"}])", {}},
      {"nothing after the colon", R"([{"urls":["turn:","nocolon"],"username":"u","credential":"c"}])", {}},
      {"urls of another type", R"([{"urls":5,"username":"u","credential":"c"},"text"])", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(iceURLs::convert(parse(c.servers.c_str())), c.texts);
  }
}
