#include "core/Credentials.hpp"

#include <array>
#include <cstdio>

#include "base/Crypto.hpp"

namespace tarnwick {

namespace {

constexpr std::array<std::string_view, 32> adjectives = {
    "bright", "calm", "cool", "clear", "soft",  "warm",  "kind",  "brave", "quick", "quiet", "green",
    "blue",   "red",  "gold", "sweet", "fresh", "small", "tall",  "happy", "lucky", "neat",  "sunny",
    "wild",   "wise", "fair", "fine",  "bold",  "keen",  "swift", "light", "young", "merry"};

constexpr std::array<std::string_view, 32> nouns = {"otter", "fox",  "cat",  "dog",   "owl",   "bear", "bird", "duck",
                                                    "frog",  "deer", "hare", "lion",  "wolf",  "seal", "swan", "wren",
                                                    "apple", "pear", "plum", "peach", "pine",  "oak",  "elm",  "lake",
                                                    "hill",  "moon", "star", "sun",   "cloud", "rain", "leaf", "rock"};

}  // namespace

std::string Credentials::hash(std::string_view text) { return crypto::sha256Hex(text); }

bool Credentials::equal(std::string_view a, std::string_view b) {
  if (a.size() != 64 || b.size() != 64) return false;  // lengths are not secret
  unsigned char difference = 0;
  for (size_t i = 0; i < 64; ++i) {
    difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  // Read back through a volatile so the loop above cannot be cut short by the optimiser.
  volatile unsigned char result = difference;
  return result == 0;
}

std::string Credentials::randomHex(size_t bytes) { return crypto::hex(crypto::randomBytes(bytes)); }

std::string Credentials::code() {
  std::string_view adjective = adjectives[crypto::randomBelow(adjectives.size())];
  std::string_view noun = nouns[crypto::randomBelow(nouns.size())];
  char number[3];
  std::snprintf(number, sizeof number, "%02d", static_cast<int>(crypto::randomBelow(100)));
  std::string out;
  out.reserve(adjective.size() + noun.size() + 4);
  out.append(adjective).append("-").append(noun).append("-").append(number);
  return out;
}

}  // namespace tarnwick
