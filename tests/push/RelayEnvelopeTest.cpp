#include <gtest/gtest.h>

#include <string>

#include "PushTestSupport.hpp"
#include "base/Base64.hpp"
#include "base/Json.hpp"
#include "push/RelayEnvelope.hpp"

using namespace tarnwick;

namespace {

const std::string kKey(32, '\x2a');
const std::string kItem = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
const Date kNow = Date::fromSeconds(1'800'000'000);

RelayRegistration registration() {
  return RelayRegistration{
      std::string(RelayRegistration::kOrigin), test::kRelayDevice,  std::string(64, 'a'), kNow.floorSeconds() + 86400,
      "9b2b2c3d-1111-4222-8333-944455556666",  base64::encode(kKey)};
}

}  // namespace

TEST(RelayEnvelope, SealOpensIndependentlyWithTheExactAssociatedData) {
  const std::string payload = R"({"aps":{"alert":{"body":"é ✓","title":"T"}},"itemId":")" + kItem + R"("})";
  RelayEnvelope::Request r = RelayEnvelope::seal(payload, kItem, registration(), kNow.addingSeconds(0.9));
  EXPECT_EQ(r.deviceID, test::kRelayDevice);
  EXPECT_EQ(r.itemID, kItem);
  EXPECT_EQ(r.issuedAt, kNow.floorSeconds());
  EXPECT_EQ(r.encryptionKeyID, registration().encryptionKeyID);
  EXPECT_EQ(base64::decode(r.sealed)->size(), payload.size() + 28);
  EXPECT_EQ(test::python(test::kOpenSealed,
                         {base64::encode(kKey), r.sealed, "mirrow.push.v1|" + test::kRelayDevice + "|" + kItem}),
            payload);
  EXPECT_EQ(RelayEnvelope::open(r.sealed, kKey, test::kRelayDevice, kItem), payload);
  // The body carries neither the key nor the send token.
  std::string body = json::encode(r);
  EXPECT_EQ(body.find(registration().encryptionKey), std::string::npos);
  EXPECT_EQ(body.find(registration().sendToken), std::string::npos);
  EXPECT_EQ(json::parse(body), json::parse(R"({"deviceID":")" + test::kRelayDevice + R"(","encryptionKeyID":")" +
                                           r.encryptionKeyID + R"(","issuedAt":)" + std::to_string(r.issuedAt) +
                                           R"(,"itemID":")" + kItem + R"(","sealed":")" + r.sealed + R"("})"));
  // A fresh nonce every time.
  EXPECT_NE(RelayEnvelope::seal(payload, kItem, registration(), kNow).sealed, r.sealed);
}

TEST(RelayEnvelope, BoxBoundToKeyDeviceAndItem) {
  std::string sealed = RelayEnvelope::seal("hello", kItem, registration(), kNow).sealed;
  const std::string otherUUID = "11111111-2222-4333-8444-555555555555";
  EXPECT_THROW(RelayEnvelope::open(sealed, kKey, otherUUID, kItem), RelayEnvelope::RelayOpenError);
  EXPECT_THROW(RelayEnvelope::open(sealed, kKey, test::kRelayDevice, otherUUID), RelayEnvelope::RelayOpenError);
  EXPECT_THROW(RelayEnvelope::open(sealed, std::string(32, 'x'), test::kRelayDevice, kItem),
               RelayEnvelope::RelayOpenError);
  EXPECT_EQ(RelayEnvelope::open(sealed, kKey, test::kRelayDevice, kItem), "hello");
}

TEST(RelayEnvelope, SizeLimits) {
  std::string largest(RelayEnvelope::kMaxPayload, 'p');
  auto r = RelayEnvelope::seal(largest, kItem, registration(), kNow);
  EXPECT_EQ(r.sealed.size(), 3736u);
  EXPECT_EQ(RelayEnvelope::open(r.sealed, kKey, test::kRelayDevice, kItem), largest);
  try {
    RelayEnvelope::seal(largest + "p", kItem, registration(), kNow);
    ADD_FAILURE() << "2,773 bytes sealed";
  } catch (const RelayEnvelopeFailure& f) {
    EXPECT_EQ(f.kind, RelayEnvelopeFailure::Kind::tooLarge);
  }
}

TEST(RelayEnvelope, InvalidInputs) {
  auto invalid = [](auto f) {
    try {
      f();
    } catch (const RelayEnvelopeFailure& e) {
      return e.kind == RelayEnvelopeFailure::Kind::invalid;
    }
    return false;
  };
  EXPECT_TRUE(invalid([] { RelayEnvelope::seal("x", "not-a-uuid", registration(), kNow); }));
  RelayRegistration lapsed = registration();
  lapsed.expiresAt = kNow.floorSeconds();
  EXPECT_TRUE(invalid([&] { RelayEnvelope::seal("x", kItem, lapsed, kNow); }));
  // Another relay origin than the one in force.
  EXPECT_TRUE(invalid([] { RelayEnvelope::seal("x", kItem, registration(), kNow, "https://127.0.0.1:9"); }));

  const std::string sealed = RelayEnvelope::seal("x", kItem, registration(), kNow).sealed;
  EXPECT_TRUE(invalid([&] { RelayEnvelope::open(sealed, std::string(31, 'k'), test::kRelayDevice, kItem); }));
  EXPECT_TRUE(invalid([&] { RelayEnvelope::open(sealed, kKey, "device", kItem); }));
  EXPECT_TRUE(invalid([&] { RelayEnvelope::open(sealed, kKey, test::kRelayDevice, "item"); }));
  EXPECT_TRUE(invalid([&] { RelayEnvelope::open(sealed + "\n", kKey, test::kRelayDevice, kItem); }));
  EXPECT_TRUE(
      invalid([&] { RelayEnvelope::open(base64::encode(std::string(28, 'n')), kKey, test::kRelayDevice, kItem); }));
  EXPECT_TRUE(
      invalid([&] { RelayEnvelope::open(base64::encode(std::string(2801, 'n')), kKey, test::kRelayDevice, kItem); }));
}

TEST(RelayEnvelope, AssociatedData) { EXPECT_EQ(RelayEnvelope::aad("D", "I"), "mirrow.push.v1|D|I"); }
