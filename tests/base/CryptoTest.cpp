#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/Crypto.hpp"

using namespace tarnwick;

namespace {

std::string unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return out;
}

}  // namespace

TEST(Crypto, DigestsMatchKnownVectors) {
  EXPECT_EQ(crypto::sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(crypto::sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(crypto::sha256("abc"), unhex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
  EXPECT_EQ(crypto::hex(crypto::sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // Bytes past a NUL are hashed too.
  EXPECT_NE(crypto::sha256Hex(std::string("a\0b", 3)), crypto::sha256Hex("a"));
}

// Each thread reuses one digest context for both algorithms: what one digest leaves in it never
// reaches the next, on any thread, and a streaming hash beside them is unaffected.
TEST(Crypto, DigestsAlternatingAndOnManyThreadsStayExact) {
  const std::string abc256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  const std::string abc1 = "a9993e364706816aba3e25717850c26c9cd0d89d";
  const std::string empty256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  std::vector<int> wrong(8, 0);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < wrong.size(); ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        crypto::Sha256 streaming;
        streaming.update("a");
        if (crypto::sha256Hex("abc") != abc256) ++wrong[t];
        if (crypto::hex(crypto::sha1("abc")) != abc1) ++wrong[t];
        streaming.update("bc");
        if (crypto::sha256Hex("") != empty256) ++wrong[t];
        if (crypto::hex(streaming.finish()) != abc256) ++wrong[t];
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, std::vector<int>(8, 0));
}

TEST(Crypto, HmacSha256MatchesRfc4231) {
  struct Case {
    std::string key, data, mac;
  };
  const std::string longKey(131, '\xaa');
  std::vector<Case> cases = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {longKey, "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {longKey,
       "This is a test using a larger than block-size key and a larger than block-size data. The key needs to "
       "be hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(crypto::hmacSha256Hex(c.key, c.data), c.mac) << c.data;
    EXPECT_EQ(crypto::hmacSha256(c.key, c.data), unhex(c.mac));
  }
  // An empty key after a non-empty one must not reuse the earlier key.
  crypto::hmacSha256("Jefe", "x");
  EXPECT_EQ(crypto::hmacSha256Hex("", ""), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(Crypto, HexIsLowerCaseTwoCharactersPerByte) {
  EXPECT_EQ(crypto::hex(""), "");
  EXPECT_EQ(crypto::hex(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
}

TEST(Crypto, RandomBytesHaveTheLengthAskedAndDiffer) {
  EXPECT_EQ(crypto::randomBytes(0), "");
  EXPECT_EQ(crypto::randomBytes(3'000'000).size(), 3'000'000u);  // crosses the chunk size
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) seen.insert(crypto::randomBytes(16));
  EXPECT_EQ(seen.size(), 50u);
}

TEST(Crypto, RandomBelowStaysInRange) {
  EXPECT_THROW(crypto::randomBelow(0), std::invalid_argument);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(crypto::randomBelow(1), 0u);
  std::set<uint64_t> seen;
  for (int i = 0; i < 2000; ++i) {
    uint64_t v = crypto::randomBelow(7);
    ASSERT_LT(v, 7u);
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 7u);
  for (int i = 0; i < 100; ++i) EXPECT_LT(crypto::randomBelow(UINT64_MAX), UINT64_MAX);
}

TEST(Crypto, RandomBelowHasNoModuloBias) {
  // With bound 3 * 2^62, a plain "x % bound" lands in the lowest third half of the time instead of a
  // third. 4000 draws put 1/3 at about 22 standard deviations from 1/2; the bounds sit about 6 deviations out.
  const uint64_t bound = 3ULL << 62;
  const int draws = 4000;
  int low = 0;
  for (int i = 0; i < draws; ++i) {
    if (crypto::randomBelow(bound) < (1ULL << 62)) ++low;
  }
  double share = static_cast<double>(low) / draws;
  EXPECT_GT(share, 0.29);
  EXPECT_LT(share, 0.38);
}

TEST(Crypto, ConstantTimeEqualComparesLengthAndEveryByte) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  std::vector<Case> cases = {
      {"", "", true},
      {"abc", "abc", true},
      {"abc", "abd", false},
      {"abc", "ab", false},
      {"xbc", "abc", false},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},
      {std::string("a\0b", 3), "a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(crypto::constantTimeEqual(c.a, c.b), c.equal) << c.a << " / " << c.b;
}
