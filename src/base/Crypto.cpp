#include "base/Crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <stdexcept>

namespace tarnwick::crypto {

namespace {

std::string digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), out, &size, md, nullptr) != 1) {
    throw std::runtime_error("digest failed");
  }
  return std::string(reinterpret_cast<const char*>(out), size);
}

}  // namespace

std::string sha256(std::string_view data) { return digest(EVP_sha256(), data); }
std::string sha1(std::string_view data) { return digest(EVP_sha1(), data); }
std::string sha256Hex(std::string_view data) { return hex(sha256(data)); }

std::string hmacSha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (key.size() > INT_MAX) throw std::invalid_argument("HMAC key too long");
  // A non-null key pointer even for an empty key: OpenSSL treats a null key as "reuse the previous one".
  static const unsigned char none = 0;
  const void* keyBytes = key.empty() ? static_cast<const void*>(&none) : key.data();
  if (!HMAC(EVP_sha256(), keyBytes, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
            data.size(), out, &size)) {
    throw std::runtime_error("HMAC failed");
  }
  return std::string(reinterpret_cast<const char*>(out), size);
}

std::string hmacSha256Hex(std::string_view key, std::string_view data) { return hex(hmacSha256(key, data)); }

std::string hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 0x0f];
  }
  return out;
}

std::string randomBytes(size_t n) {
  std::string out(n, '\0');
  size_t done = 0;
  while (done < n) {
    size_t chunk = std::min<size_t>(n - done, 1 << 20);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + done), static_cast<int>(chunk)) != 1) {
      throw std::runtime_error("the secure random source failed");
    }
    done += chunk;
  }
  return out;
}

uint64_t randomBelow(uint64_t bound) {
  if (bound == 0) throw std::invalid_argument("randomBelow needs a positive bound");
  // 2^64 mod bound: draws below it are refused so every remainder is equally likely.
  uint64_t threshold = (0 - bound) % bound;
  for (;;) {
    uint64_t x = 0;
    std::string bytes = randomBytes(sizeof x);
    for (unsigned char c : bytes) x = (x << 8) | c;
    if (x >= threshold) return x % bound;
  }
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tarnwick::crypto
