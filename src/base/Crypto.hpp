#pragma once
// Hashes, HMAC, secure random bytes and constant-time comparison (OpenSSL underneath).
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick::crypto {

// Raw digests (32 and 20 bytes) and their lower-case hex forms.
std::string sha256(std::string_view data);
std::string sha1(std::string_view data);
std::string sha256Hex(std::string_view data);
std::string hmacSha256(std::string_view key, std::string_view data);
std::string hmacSha256Hex(std::string_view key, std::string_view data);

std::string hex(std::string_view bytes);  // lower case, two characters a byte

// n bytes from the system's secure random source; throws std::runtime_error if it fails.
std::string randomBytes(size_t n);
// Uniform in [0, bound) without modulo bias; bound > 0.
uint64_t randomBelow(uint64_t bound);

// Equal length and equal bytes, examining every byte whatever the content.
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace tarnwick::crypto
