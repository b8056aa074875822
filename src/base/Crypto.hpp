#pragma once
// Hashes, HMAC, secure random bytes and constant-time comparison (OpenSSL underneath).
#include <cstdint>
#include <memory>
#include <optional>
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

// P-256 ECDSA over SHA-256. Public keys travel in X9.63 uncompressed form (0x04, X, Y: 65 bytes),
// private keys as their 32-byte big-endian scalar, signatures as DER (or raw r||s where a format asks).
namespace p256 {

struct KeyState;  // the parsed key and a context kept ready for it

class PrivateKey {
 public:
  // Nothing unless exactly 32 bytes holding a scalar in [1, n).
  static std::optional<PrivateKey> fromScalar(std::string_view scalar);
  // A new random key whose public Y is the smaller of Y and p - Y (so X alone names the point).
  static PrivateKey generateCompact();

  const std::string& scalar() const { return scalar_; }
  const std::string& publicKey() const { return publicKey_; }
  // DER signature over SHA-256 of `data`; throws std::runtime_error if OpenSSL fails.
  std::string sign(std::string_view data) const;

 private:
  PrivateKey() = default;
  std::shared_ptr<KeyState> key_;
  std::string scalar_, publicKey_;
};

// A parsed X9.63 public key, kept by whoever checks many signatures made with it.
class PublicKey {
 public:
  // Nothing unless 65 bytes, 0x04 first, naming a point that OpenSSL accepts as on the curve.
  static std::optional<PublicKey> parse(std::string_view x963);

  const std::string& bytes() const { return bytes_; }
  // As the free verify below. Never throws.
  bool verify(std::string_view der, std::string_view data) const;

 private:
  PublicKey() = default;
  std::shared_ptr<KeyState> key_;
  std::string bytes_;
};

// True only for a strictly encoded DER signature (minimal, nothing after the SEQUENCE) that checks
// with an on-curve X9.63 key. Never throws.
bool verify(std::string_view der, std::string_view data, std::string_view publicKey);
// Y <= p - Y for an X9.63 key.
bool isCompact(std::string_view publicKey);
// DER to r||s (each 32 bytes, left-padded) and back; nothing when the input does not decode.
std::optional<std::string> derToRaw(std::string_view der);
std::optional<std::string> rawToDer(std::string_view raw);

}  // namespace p256

}  // namespace tarnwick::crypto
