// Envelopes and account-pairing proofs signed by node:crypto, accepted by us.
#include <gtest/gtest.h>

#include <string>

#include "base/Json.hpp"
#include "connect/AccountPairing.hpp"
#include "connect/ConnectTestSupport.hpp"
#include "connect/Envelope.hpp"
#include "connect/EnvelopeVerifier.hpp"
#include "support/TempHome.hpp"

using namespace tarnwick;
using namespace tarnwick::connect;
using namespace tarnwick::test::connect;

TEST(NodeFixtures, EnvelopeAndAccountProofSignedByNodeAreAccepted) {
  test::TempHome home;
  const std::string mac = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
  const int64_t now = 1'800'000'000;
  auto out = runTool("node", {std::string(TARNWICK_TEST_DATA) + "/connect/sign_envelope.js", mac, std::to_string(now)});
  auto result = json::parse(out);
  auto id = result["id"].get<std::string>();

  auto envelope = Envelope::fromJson(result["envelope"].get<std::string>());
  EXPECT_EQ(envelope.from, id);
  EXPECT_EQ(envelope.sdp, "v=0\r\no=- 7 2 IN IP4 127.0.0.1\r\ns=-\r\n");
  ASSERT_TRUE(envelope.publicKey);
  EnvelopeVerifier verifier(mac, 60);
  EXPECT_NO_THROW(verifier.verify(envelope, *envelope.publicKey, static_cast<double>(now)));

  accountPairing::Fields fields;
  for (const auto& [key, value] : result["account"].items()) fields[key] = value.get<std::string>();
  EXPECT_EQ(accountPairing::check(fields, mac, static_cast<double>(now) + 0.5), id);
  EXPECT_FALSE(accountPairing::check(fields, "ffffffffffffffffffffffffffffffff", static_cast<double>(now)));
}
