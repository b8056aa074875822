#pragma once
// Every secret goes through here: keys are stored and compared only as SHA-256 hashes, and pairing
// codes are short word codes read off the screen.
#include <cstddef>
#include <string>
#include <string_view>

namespace tarnwick {

struct Credentials {
  // SHA-256 of the text's bytes as 64 lower-case hex characters.
  static std::string hash(std::string_view text);
  // True only when both are exactly 64 bytes and all 64 are equal; never stops at a difference.
  static bool equal(std::string_view a, std::string_view b);
  // `bytes` secure random bytes as 2 * bytes lower-case hex characters.
  static std::string randomHex(size_t bytes);
  // "adjective-noun-NN": two words from fixed lists of 32 and a number 00-99, all drawn without bias.
  static std::string code();
};

}  // namespace tarnwick
