// Tunnel pairing proofs checked against the store's pending code: what a proof must match, the
// failures that wear the code out, the one phone key a code serves, and the attempt limit shared with
// the API's own pairing.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <memory>
#include <optional>
#include <string>

#include "base/Date.hpp"
#include "connect/DirectPairing.hpp"
#include "connect/PairingProof.hpp"
#include "core/ServiceError.hpp"
#include "core/Store.hpp"
#include "support/Await.hpp"
#include "support/TempHome.hpp"

using namespace tarnwick;
using namespace tarnwick::connect;

namespace {

const std::string kPairingMac = std::string(32, 'a');
const std::string kPhoneKey = "\x04" + std::string(64, 'p');
const std::string kOtherKey = "\x04" + std::string(64, 'q');

class DirectPairingTest : public ::testing::Test {
 protected:
  DirectPairingTest() {
    StoreOptions o;
    o.clock = clock_;
    store_ = std::make_shared<Store>(io_.get_executor(), home_.path(), o);
  }
  std::string issue() { return test::await(io_, store_->issuePairingCode(clock_->now())).code; }
  bool check(const std::string& proof, const std::string& key = kPhoneKey, const std::string& nonce = "N1") {
    return test::await(io_, checkDirectPairing(*store_, proof, key, kPairingMac, nonce, clock_->now()));
  }
  std::string proofOf(const std::string& code, const std::string& key = kPhoneKey, const std::string& nonce = "N1") {
    return pairingProof::makeFromCode(code, key, kPairingMac, nonce);
  }
  // The API's own pairing with the code: the error it fails with, if any.
  std::optional<ServiceError::Kind> exchange(const std::string& code) {
    try {
      test::await(io_, store_->exchangePairingCode(code, std::string("Phone"), "Desk", clock_->now()));
      return std::nullopt;
    } catch (const ServiceError& e) {
      return e.kind();
    }
  }

  asio::io_context io_;
  test::TempHome home_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<Store> store_;
};

TEST_F(DirectPairingTest, AProofMustFitTheCodeTheKeyTheMacAndTheNonce) {
  std::string code = issue();
  EXPECT_FALSE(check(proofOf("wrong-code-00")));
  EXPECT_FALSE(check(proofOf(code), kPhoneKey, "N2")) << "made for another nonce";
  EXPECT_FALSE(check(proofOf(code, kOtherKey))) << "made for another key";
  EXPECT_TRUE(check(proofOf(code)));
  EXPECT_TRUE(check(proofOf(code))) << "an accepted proof leaves the code pending";
  EXPECT_TRUE(check(proofOf(code, kPhoneKey, "N3"), kPhoneKey, "N3"));
  // Once one key's proof passed, the code serves that key only.
  EXPECT_FALSE(check(proofOf(code, kOtherKey), kOtherKey));
  // The phone redeems the same code through the API.
  EXPECT_EQ(exchange(code), std::nullopt);
  EXPECT_FALSE(check(proofOf(code))) << "consumed";
}

TEST_F(DirectPairingTest, FiveWrongProofsWearTheCodeOut) {
  std::string code = issue();
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(check(proofOf("wrong-code-0" + std::to_string(i))));
  EXPECT_FALSE(check(proofOf(code))) << "the sixth, though right";
  EXPECT_EQ(exchange(code), ServiceError::Kind::badCode) << "the code is gone";
  std::string next = issue();
  EXPECT_TRUE(check(proofOf(next)));
}

TEST_F(DirectPairingTest, TheAttemptLimitIsSharedWithTheAPIAndRefusalsAreNotCounted) {
  std::string code = issue();
  for (int i = 0; i < 10; ++i) EXPECT_EQ(exchange("wrong-code-" + std::to_string(10 + i)), ServiceError::Kind::badCode);
  // Failures past the fifth have already ended the code: issue fresh ones as we go.
  code = issue();
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(check(proofOf(code)));
    clock_->advance(1);
  }
  EXPECT_FALSE(check(proofOf(code))) << "the 21st within 60 s";
  EXPECT_EQ(exchange(code), ServiceError::Kind::tooMany);
  // The first ten attempts were at t = 0; they leave the window at t = 60, the refusals added nothing.
  clock_->advance(60 - 10);
  EXPECT_TRUE(check(proofOf(code)));
}

}  // namespace
