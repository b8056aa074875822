#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/Credentials.hpp"

using namespace tarnwick;

namespace {

const std::vector<std::string> adjectives = {"bright", "calm",  "cool",  "clear", "soft",  "warm",  "kind",  "brave",
                                             "quick",  "quiet", "green", "blue",  "red",   "gold",  "sweet", "fresh",
                                             "small",  "tall",  "happy", "lucky", "neat",  "sunny", "wild",  "wise",
                                             "fair",   "fine",  "bold",  "keen",  "swift", "light", "young", "merry"};
const std::vector<std::string> nouns = {"otter", "fox",  "cat",  "dog",   "owl",   "bear", "bird", "duck",
                                        "frog",  "deer", "hare", "lion",  "wolf",  "seal", "swan", "wren",
                                        "apple", "pear", "plum", "peach", "pine",  "oak",  "elm",  "lake",
                                        "hill",  "moon", "star", "sun",   "cloud", "rain", "leaf", "rock"};

struct Code {
  std::string adjective, noun, number;
};

// Splits "adjective-noun-NN"; fails the test on any other shape.
Code split(const std::string& code) {
  size_t a = code.find('-');
  size_t b = code.find('-', a + 1);
  EXPECT_NE(a, std::string::npos) << code;
  EXPECT_NE(b, std::string::npos) << code;
  EXPECT_EQ(code.find('-', b + 1), std::string::npos) << code;
  Code c{code.substr(0, a), code.substr(a + 1, b - a - 1), code.substr(b + 1)};
  EXPECT_EQ(c.number.size(), 2u) << code;
  for (char d : c.number) EXPECT_TRUE(d >= '0' && d <= '9') << code;
  return c;
}

// Pearson's statistic of observed counts against a uniform expectation.
double chiSquare(const std::map<std::string, int>& counts, size_t categories, int draws) {
  double expected = static_cast<double>(draws) / static_cast<double>(categories);
  double sum = 0;
  for (const auto& [key, n] : counts) sum += (n - expected) * (n - expected) / expected;
  sum += static_cast<double>(categories - counts.size()) * expected;  // categories never seen
  return sum;
}

bool isLowerHex(const std::string& s) { return s.find_first_not_of("0123456789abcdef") == std::string::npos; }

}  // namespace

TEST(Credentials, HashIsLowerCaseSha256Hex) {
  EXPECT_EQ(Credentials::hash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Credentials::hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The UTF-8 bytes are hashed.
  EXPECT_EQ(Credentials::hash("\xc3\xa9"), "4a99557e4033c3539de2eb65472017cad5f9557f7a0625a09f1c3f6e2ba69c4c");
}

TEST(Credentials, EqualNeedsExactly64EqualBytes) {
  const std::string h = Credentials::hash("key");
  std::string lastDiffers = h;
  lastDiffers[63] = lastDiffers[63] == '0' ? '1' : '0';
  std::string firstDiffers = h;
  firstDiffers[0] = firstDiffers[0] == '0' ? '1' : '0';
  const std::string nul64(64, '\0');
  struct Case {
    std::string a, b;
    bool equal;
  };
  std::vector<Case> cases = {
      {h, h, true},
      {h, Credentials::hash("key"), true},
      {nul64, nul64, true},
      {h, lastDiffers, false},
      {h, firstDiffers, false},
      {h.substr(0, 63), h.substr(0, 63), false},
      {h + "0", h + "0", false},
      {"", "", false},
      {"key", "key", false},  // the raw keys are never compared, only their hashes
      {h, h.substr(0, 63), false},
      {std::string(32, '\xff') + std::string(32, '\xff'), std::string(64, '\xff'), true},
  };
  for (const auto& c : cases) EXPECT_EQ(Credentials::equal(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

TEST(Credentials, RandomHexIsLowerCaseAndFresh) {
  EXPECT_EQ(Credentials::randomHex(0), "");
  for (size_t n : {1, 16, 32}) {
    std::string k = Credentials::randomHex(n);
    EXPECT_EQ(k.size(), 2 * n);
    EXPECT_TRUE(isLowerHex(k)) << k;
  }
  EXPECT_NE(Credentials::randomHex(16), Credentials::randomHex(16));
}

TEST(Credentials, CodesAreWordsFromTheListsAndUnbiased) {
  // 20,000 codes. A byte taken modulo 100 would make 00-55 half again as likely as 56-99, which
  // pushes the number statistic to about 750; unbiased draws stay near 99 (the degrees of freedom)
  // and pass 200 with a probability around one in a billion. Likewise for the 32 words (near 31, bound 100).
  const int draws = 20000;
  std::map<std::string, int> adjectiveCounts, nounCounts, numberCounts;
  int low = 0;
  for (int i = 0; i < draws; ++i) {
    Code c = split(Credentials::code());
    adjectiveCounts[c.adjective]++;
    nounCounts[c.noun]++;
    numberCounts[c.number]++;
    if (std::stoi(c.number) < 56) ++low;
  }
  std::set<std::string> seenAdjectives, seenNouns;
  for (const auto& [w, n] : adjectiveCounts) seenAdjectives.insert(w);
  for (const auto& [w, n] : nounCounts) seenNouns.insert(w);
  EXPECT_EQ(seenAdjectives, std::set<std::string>(adjectives.begin(), adjectives.end()));
  EXPECT_EQ(seenNouns, std::set<std::string>(nouns.begin(), nouns.end()));
  EXPECT_EQ(numberCounts.size(), 100u);
  EXPECT_EQ(numberCounts.count("07"), 1u);  // two digits: 7 is written 07
  EXPECT_EQ(numberCounts.count("7"), 0u);

  EXPECT_LT(chiSquare(adjectiveCounts, 32, draws), 100.0);
  EXPECT_LT(chiSquare(nounCounts, 32, draws), 100.0);
  EXPECT_LT(chiSquare(numberCounts, 100, draws), 200.0);
  double share = static_cast<double>(low) / draws;  // 0.56 when fair, 0.66 with a byte modulo 100
  EXPECT_GT(share, 0.53);
  EXPECT_LT(share, 0.59);
}
