#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/Base64.hpp"
#include "base/Crypto.hpp"
#include "base/Errors.hpp"
#include "base/Json.hpp"
#include "connect/ConnectError.hpp"
#include "connect/DeviceIdentity.hpp"
#include "connect/Envelope.hpp"
#include "connect/EnvelopeVerifier.hpp"

using namespace tarnwick;
using namespace tarnwick::connect;

namespace {

DeviceIdentity freshIdentity() {
  return DeviceIdentity::software(crypto::p256::PrivateKey::generateCompact().scalar());
}

const std::string kMe = "0123456789abcdef0123456789abcdef";
constexpr double kNow = 1'800'000'000.25;

Envelope offerFrom(const DeviceIdentity& phone, double time = kNow, std::string nonce = "n-1") {
  Envelope e;
  e.kind = Envelope::Kind::offer;
  e.from = phone.id();
  e.to = kMe;
  e.session = "s-1";
  e.nonce = std::move(nonce);
  e.time = time;
  e.sdp = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n";
  e.publicKey = phone.publicKey();
  e.sign(phone);
  return e;
}

ConnectError::Case refusal(EnvelopeVerifier& v, const Envelope& e, std::string_view key, double now) {
  try {
    v.verify(e, key, now);
  } catch (const ConnectError& error) {
    return error.kind();
  }
  ADD_FAILURE() << "accepted";
  return ConnectError::Case::closed;
}

std::string printfTime(double t) {
  char buffer[400];
  std::snprintf(buffer, sizeof buffer, "%.3f", t);
  return buffer;
}

}  // namespace

TEST(Envelope, SignedTextTable) {
  Envelope bare;
  bare.kind = Envelope::Kind::bye;
  bare.from = "a";
  bare.to = "b";
  bare.session = "s";
  bare.nonce = "n";
  bare.time = 12.5;
  EXPECT_EQ(bare.signedBytes(), "mirrow-connect-v1\nbye\na\nb\ns\nn\n12.500\n\n\n");

  Envelope full = bare;
  full.kind = Envelope::Kind::offer;
  full.time = 12.3456;
  full.sdp = "v=0\r\na=x\r\n";
  full.publicKey = std::string("\x04\xff", 2);
  full.proof = std::string(32, '\x01');
  EXPECT_EQ(full.signedBytes(), "mirrow-connect-v1\noffer\na\nb\ns\nn\n12.346\nv=0\r\na=x\r\n\nBP8=\n" +
                                    base64::encode(std::string(32, '\x01')));

  // Rounded as printf rounds: exact binary ties go to even, the rest to nearest.
  struct Case {
    double time;
    std::string text;
  };
  std::vector<Case> cases = {
      {12.5, "12.500"}, {12.3456, "12.346"}, {1.0625, "1.062"}, {1.1875, "1.188"},
      {0, "0.000"},     {-1.5, "-1.500"},    {2.0005, "2.001"}, {1800000000.1235, "1800000000.124"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(formatTime(c.time), c.text);
    EXPECT_EQ(formatTime(c.time), printfTime(c.time));
  }
  EXPECT_EQ(formatTime(1e308), printfTime(1e308));
}

TEST(Envelope, JsonRoundTripKeepsTheSignatureValid) {
  auto phone = freshIdentity();
  auto e = offerFrom(phone);
  auto decoded = Envelope::fromJson(e.toJson());
  EXPECT_EQ(decoded, e);
  EnvelopeVerifier verifier(kMe, 60);
  EXPECT_NO_THROW(verifier.verify(decoded, phone.publicKey(), kNow));

  // Another key order, white space and escaped slashes: the same envelope.
  e.nonce = "n/2";
  e.sign(phone);
  std::string hand =
      "{ \"signature\": \"" + base64::encode(e.signature) +
      "\", \"nonce\": \"n\\/2\", \"time\": " + "1800000000.25, \"to\": \"" + kMe +
      "\", \"session\": \"s-1\", \"sdp\": " + "\"v=0\\r\\no=- 1 2 IN IP4 127.0.0.1\\r\\n\", \"publicKey\": \"" +
      base64::encode(phone.publicKey()) + "\", \"proof\": null, \"from\": \"" + phone.id() +
      "\", \"kind\": \"offer\", \"extra\": 1 }";
  auto reordered = Envelope::fromJson(hand);
  EXPECT_EQ(reordered, e);
  EXPECT_NO_THROW(verifier.verify(reordered, phone.publicKey(), kNow));

  // A time change below a millisecond keeps the text; a covered byte changed does not.
  auto nudged = Envelope::fromJson(e.toJson());
  nudged.time += 0.0001;
  nudged.nonce = e.nonce;
  EXPECT_EQ(nudged.signedBytes(), e.signedBytes());
  EnvelopeVerifier second(kMe, 60);
  EXPECT_NO_THROW(second.verify(nudged, phone.publicKey(), kNow));
  std::vector<Envelope> changed(5, e);
  (*changed[0].sdp)[3] = 'X';
  changed[1].time += 0.001;
  (*changed[2].publicKey)[10] ^= 1;
  changed[3].proof = std::string(32, '\0');
  changed[4].session = "s-2";
  for (const auto& c : changed)
    EXPECT_EQ(refusal(second, c, phone.publicKey(), kNow), ConnectError::Case::badSignature);
}

TEST(Envelope, BadJsonIsRefusedWhole) {
  auto phone = freshIdentity();
  auto good = json::parse(offerFrom(phone).toJson());
  auto with = [&](const std::string& key, json::Value value) {
    auto v = good;
    if (value.is_discarded())
      v.erase(key);
    else
      v[key] = std::move(value);
    return json::encode(v);
  };
  std::vector<std::pair<std::string, std::string>> bad = {
      {"kind in capitals", with("kind", "Offer")},
      {"unknown kind", with("kind", "hello")},
      {"time as a string", with("time", "1800000000")},
      {"missing signature", with("signature", json::Value::value_t::discarded)},
      {"missing from", with("from", json::Value::value_t::discarded)},
      {"base64 with a line break", with("publicKey", base64::encode(phone.publicKey()).insert(4, "\n"))},
      {"base64 without padding", with("signature", "AAA")},
      {"sdp a number", with("sdp", 1)},
      {"an array", "[]"},
  };
  for (const auto& [name, text] : bad) {
    SCOPED_TRACE(name);
    EXPECT_THROW(Envelope::fromJson(text), DecodeError);
  }
  EXPECT_NO_THROW(Envelope::fromJson(with("sdp", nullptr)));
}

TEST(Envelope, ReadyMarkerIsMadeOnce) {
  const auto& ready = Envelope::ready();
  EXPECT_EQ(&ready, &Envelope::ready());
  EXPECT_TRUE(ready.isReady());
  EXPECT_EQ(ready.kind, Envelope::Kind::bye);
  EXPECT_TRUE(ready.signature.empty());
  EXPECT_FALSE(ready.sdp || ready.publicKey || ready.proof);
}

TEST(EnvelopeDeathTest, SigningAsAnotherIdentityStopsTheProcess) {
  auto phone = freshIdentity();
  auto other = freshIdentity();
  auto e = offerFrom(phone);
  EXPECT_DEATH(e.sign(other), "another identity");
}

TEST(EnvelopeVerifier, RefusalTable) {
  auto phone = freshIdentity();
  auto stranger = freshIdentity();
  auto e = offerFrom(phone);
  auto elsewhere = e;
  elsewhere.to = "ffffffffffffffffffffffffffffffff";
  elsewhere.sign(phone);
  auto unsigned_ = e;
  unsigned_.signature.clear();
  struct Case {
    std::string name;
    Envelope envelope;
    std::string key;
    double now;
    ConnectError::Case expected;
  };
  std::vector<Case> cases = {
      {"wrong recipient, good signature", elsewhere, phone.publicKey(), kNow, ConnectError::Case::unknownPeer},
      {"key of another id", e, stranger.publicKey(), kNow, ConnectError::Case::unknownPeer},
      {"no signature", unsigned_, phone.publicKey(), kNow, ConnectError::Case::badSignature},
      {"60.001 s late", e, phone.publicKey(), kNow + 60.001, ConnectError::Case::stale},
      {"60.001 s early", e, phone.publicKey(), kNow - 60.001, ConnectError::Case::stale},
  };
  EnvelopeVerifier v(kMe, 60);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal(v, c.envelope, c.key, c.now), c.expected);
  }
  EXPECT_EQ(v.remembered(), 0u);
  EXPECT_NO_THROW(v.verify(offerFrom(phone, kNow - 60, "late"), phone.publicKey(), kNow));
  EXPECT_NO_THROW(v.verify(offerFrom(phone, kNow + 60, "early"), phone.publicKey(), kNow));
  auto huge = offerFrom(phone, 1e308, "huge");
  EXPECT_EQ(refusal(v, huge, phone.publicKey(), kNow), ConnectError::Case::stale);
}

TEST(EnvelopeVerifier, ReplaysWithinTwoWindows) {
  auto phone = freshIdentity();
  auto other = freshIdentity();
  EnvelopeVerifier v(kMe, 60);
  auto first = offerFrom(phone, kNow, "same");
  v.verify(first, phone.publicKey(), kNow);
  // Another kind and session with the same sender and nonce: replayed.
  auto bye = first;
  bye.kind = Envelope::Kind::bye;
  bye.session = "s-9";
  bye.time = kNow + 30;
  bye.sign(phone);
  EXPECT_EQ(refusal(v, bye, phone.publicKey(), kNow + 30), ConnectError::Case::replayed);
  // The same nonce from another sender passes.
  EXPECT_NO_THROW(v.verify(offerFrom(other, kNow, "same"), other.publicKey(), kNow));
  // Two windows later the entry is gone.
  auto later = offerFrom(phone, kNow + 120, "same");
  EXPECT_NO_THROW(v.verify(later, phone.publicKey(), kNow + 120));

  // A bad signature leaves no entry: the good retry passes.
  auto bad = offerFrom(phone, kNow, "retry");
  bad.signature = offerFrom(phone, kNow, "something else").signature;
  EXPECT_EQ(refusal(v, bad, phone.publicKey(), kNow), ConnectError::Case::badSignature);
  EXPECT_NO_THROW(v.verify(offerFrom(phone, kNow, "retry"), phone.publicKey(), kNow));
}

TEST(EnvelopeVerifier, OneOfEightConcurrentCopiesPasses) {
  auto phone = freshIdentity();
  EnvelopeVerifier v(kMe, 60);
  auto e = offerFrom(phone);
  std::atomic<int> passed{0}, replayed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, copy = e] {
      try {
        v.verify(copy, phone.publicKey(), kNow);
        ++passed;
      } catch (const ConnectError& error) {
        if (error.kind() == ConnectError::Case::replayed) ++replayed;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(passed.load(), 1);
  EXPECT_EQ(replayed.load(), 7);
}
