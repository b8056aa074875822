#include "push/APNSToken.hpp"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>

#include <memory>
#include <stdexcept>
#include <system_error>

#include "base/Base64.hpp"
#include "base/Crypto.hpp"
#include "base/Files.hpp"
#include "base/Json.hpp"

namespace tarnwick {

namespace apns {

namespace fs = std::filesystem;

fs::path keyURL(const APNSConfig& config, const fs::path& home) {
  // Expanded by joining text, never as a second root: "~//etc/x" still lies under the home folder.
  std::string p = files::expandTilde(config.keyPath, home);
  if (!p.empty() && p[0] == '/') return files::standardize(p);
  return files::standardize((home / p).string());
}

bool hasKey(const APNSConfig& config, const fs::path& home) {
  std::error_code ec;
  auto st = fs::status(keyURL(config, home), ec);
  return !ec && fs::exists(st) && !fs::is_directory(st);
}

std::string status(const APNSConfig& config, const fs::path& home) {
  return hasKey(config, home) ? "Phone notifications: on" : "Phone notifications: off (no Apple key)";
}

namespace {

struct Free {
  void operator()(BIO* b) const { BIO_free(b); }
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Never prompt on a terminal for the pass phrase of an encrypted key: such a key is unusable here.
int noPassphrase(char*, int, int, void*) { return 0; }

std::unique_ptr<EVP_PKEY, Free> readP256(std::string_view pem) {
  std::unique_ptr<BIO, Free> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) throw std::runtime_error("out of memory");
  std::unique_ptr<EVP_PKEY, Free> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr));
  if (!key) throw std::runtime_error("the Apple push key is not a private key in PEM form");
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC) throw std::runtime_error("the Apple push key is not an EC key");
  char group[64] = {};
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) != 1 ||
      std::string_view(group, len) != SN_X9_62_prime256v1)
    throw std::runtime_error("the Apple push key is not on the P-256 curve");
  return key;
}

}  // namespace

// A JSON web token carries r and s as two 32-byte big-endian numbers where OpenSSL signs in DER.
std::string rawSignature(std::string_view der) {
  auto raw = crypto::p256::derToRaw(der);
  if (!raw) throw std::runtime_error("the signature could not be read");
  return *raw;
}

std::string signES256(std::string_view pem, std::string_view keyId, std::string_view teamId, Date now) {
  auto key = readP256(pem);
  json::Writer header, claims;
  header.set("alg", "ES256").set("kid", std::string(keyId));
  claims.set("iss", std::string(teamId)).set("iat", now.floorSeconds());
  const std::string input =
      base64::encodeUrl(json::encode(header.take())) + "." + base64::encodeUrl(json::encode(claims.take()));

  std::unique_ptr<EVP_MD_CTX, Free> ctx(EVP_MD_CTX_new());
  size_t size = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &size, reinterpret_cast<const unsigned char*>(input.data()), input.size()) !=
          1)
    throw std::runtime_error("the Apple push token could not be signed");
  std::string der(size, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(der.data()), &size,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1)
    throw std::runtime_error("the Apple push token could not be signed");
  der.resize(size);
  return input + "." + base64::encodeUrl(rawSignature(der));
}

}  // namespace apns

APNSTokenProvider::APNSTokenProvider(APNSConfig config, std::filesystem::path home)
    : config_(std::move(config)), home_(std::move(home)) {}

std::string APNSTokenProvider::token(Date now) {
  std::lock_guard lock(mu_);
  if (cached_ && now >= cached_->issuedAt && now.secondsSince(cached_->issuedAt) < kLifetime) return cached_->token;
  auto pem = files::read(apns::keyURL(config_, home_));
  if (!pem) throw std::runtime_error("the Apple push key file is missing");
  std::string token = apns::signES256(*pem, config_.keyId, config_.teamId, now);
  cached_ = Cached{token, now};
  return token;
}

}  // namespace tarnwick
