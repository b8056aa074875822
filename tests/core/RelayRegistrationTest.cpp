#include <gtest/gtest.h>

#include <functional>

#include "base/Base64.hpp"
#include "core/Device.hpp"
#include "core/RelayRegistration.hpp"

using namespace tarnwick;

namespace {

const Date kValidationNow = Date::fromSeconds(1'800'000'000.9);  // 0.9 s past a whole second
const int64_t n = 1'800'000'000;

RelayRegistration valid() {
  return RelayRegistration{
      std::string(RelayRegistration::kOrigin), "11111111-2222-4333-8444-555555555555", std::string(64, 'f'), n + 60,
      "6666666A-7777-4888-9999-AAAAAAAAAAAA",  base64::encode(std::string(32, '\x01'))};
}

}  // namespace

TEST(RelayRegistration, Validate) {
  struct Case {
    const char* what;
    std::function<void(RelayRegistration&)> change;
    bool ok;
  } cases[] = {
      {"as made", [](RelayRegistration&) {}, true},
      {"origin with a slash", [](RelayRegistration& r) { r.url += "/"; }, false},
      {"origin in capitals", [](RelayRegistration& r) { r.url = "HTTPS://RELAY.TARNWICK.APP"; }, false},
      {"device id no uuid", [](RelayRegistration& r) { r.deviceID = "device"; }, false},
      {"key id no uuid", [](RelayRegistration& r) { r.encryptionKeyID = ""; }, false},
      {"token with a capital", [](RelayRegistration& r) { r.sendToken[10] = 'A'; }, false},
      {"token of 63", [](RelayRegistration& r) { r.sendToken.pop_back(); }, false},
      {"token of 65", [](RelayRegistration& r) { r.sendToken += "a"; }, false},
      {"key of 31 bytes", [](RelayRegistration& r) { r.encryptionKey = base64::encode(std::string(31, 'k')); }, false},
      {"key of 33 bytes", [](RelayRegistration& r) { r.encryptionKey = base64::encode(std::string(33, 'k')); }, false},
      {"key with a line break",
       [](RelayRegistration& r) {
         r.encryptionKey = r.encryptionKey.substr(0, 20) + "\n" + r.encryptionKey.substr(20);
       },
       false},
      {"expires now", [](RelayRegistration& r) { r.expiresAt = n; }, false},
      {"expires next second", [](RelayRegistration& r) { r.expiresAt = n + 1; }, true},
      {"31 days", [](RelayRegistration& r) { r.expiresAt = n + 2'678'400; }, true},
      {"31 days and a second", [](RelayRegistration& r) { r.expiresAt = n + 2'678'401; }, false},
      {"far past", [](RelayRegistration& r) { r.expiresAt = INT64_MIN; }, false},
      {"far future", [](RelayRegistration& r) { r.expiresAt = INT64_MAX; }, false},
  };
  for (const auto& c : cases) {
    RelayRegistration r = valid();
    c.change(r);
    EXPECT_EQ(r.isValid(kValidationNow), c.ok) << c.what;
    if (c.ok) {
      EXPECT_NO_THROW(r.validate(kValidationNow)) << c.what;
    } else {
      EXPECT_THROW(r.validate(kValidationNow), RelayEnvelopeFailure) << c.what;
    }
  }
  // Another origin in force: only that one is accepted.
  EXPECT_FALSE(valid().isValid(kValidationNow, "https://relay.example.test"));
  RelayRegistration local = valid();
  local.url = "https://relay.example.test";
  EXPECT_TRUE(local.isValid(kValidationNow, "https://relay.example.test"));
}

TEST(RelayRegistration, DevicesCarryItThroughJson) {
  Device d{"iPhone", true, kValidationNow.floored(), "phone-1", valid()};
  auto text = json::encode(d);
  EXPECT_EQ(json::decode<Device>(text), d);
  EXPECT_NE(text.find("\"expiresAt\":1800000060"), std::string::npos);
  Device plain{"iPhone", false, kValidationNow.floored(), std::nullopt, std::nullopt};
  EXPECT_EQ(json::encode(plain), "{\"lastSeen\":\"2027-01-15T08:00:00Z\",\"name\":\"iPhone\",\"sandbox\":false}");
  EXPECT_THROW(json::decode<Device>("{\"name\":\"x\",\"sandbox\":true}"), DecodeError);
  // Registrations that differ only in lastSeen are different registrations.
  Device later = d;
  later.lastSeen = d.lastSeen.addingSeconds(1);
  EXPECT_FALSE(later == d);
}
