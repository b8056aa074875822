#include "base/Crypto.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>

namespace tarnwick::crypto {

namespace {

// The digests fetched once: EVP_sha256() names a method that every EVP_Digest looks up again
// under the provider store's lock, and each call also made and freed a context. Every request's
// bearer check hashes twice, on all network threads at once, so each thread keeps a context too.
struct Fetched {
  EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EVP_MD* sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
};

const Fetched& fetched() {
  static const Fetched digests;
  return digests;
}

std::string digest(const EVP_MD* md, std::string_view data) {
  struct Context {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(ctx); }
  };
  static thread_local Context context;
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (!md || !context.ctx || EVP_DigestInit_ex2(context.ctx, md, nullptr) != 1 ||
      EVP_DigestUpdate(context.ctx, data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(context.ctx, out, &size) != 1) {
    throw std::runtime_error("digest failed");
  }
  return std::string(reinterpret_cast<const char*>(out), size);
}

}  // namespace

std::string sha256(std::string_view data) { return digest(fetched().sha256, data); }
std::string sha1(std::string_view data) { return digest(fetched().sha1, data); }
std::string sha256Hex(std::string_view data) { return hex(sha256(data)); }

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), fetched().sha256, nullptr) != 1) {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
    throw std::runtime_error("SHA-256 could not be started");
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(std::string_view data) {
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size()) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
}

std::string Sha256::finish() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out, &size) != 1) throw std::runtime_error("SHA-256 failed");
  return std::string(reinterpret_cast<char*>(out), size);
}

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

namespace p256 {

namespace {

struct OsslFree {
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(BN_CTX* p) const { BN_CTX_free(p); }
  void operator()(EC_GROUP* p) const { EC_GROUP_free(p); }
  void operator()(EC_POINT* p) const { EC_POINT_free(p); }
  void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, OsslFree>;

constexpr size_t kPublicKeySize = 65;
constexpr char kGroupName[] = "prime256v1";

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

Owned<BIGNUM> bignum(std::string_view big) {
  return Owned<BIGNUM>(BN_bin2bn(bytes(big), static_cast<int>(big.size()), nullptr));
}

// An EVP key from an X9.63 point (and the scalar when given); OpenSSL refuses a point off the curve.
Owned<EVP_PKEY> makeKey(std::string_view publicKey, const BIGNUM* scalar) {
  Owned<OSSL_PARAM_BLD> build(OSSL_PARAM_BLD_new());
  if (!build) return nullptr;
  if (OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, kGroupName, 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, publicKey.data(), publicKey.size()) != 1)
    return nullptr;
  if (scalar && OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_PRIV_KEY, scalar) != 1) return nullptr;
  Owned<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(build.get()));
  Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &key, scalar ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
    return nullptr;
  return Owned<EVP_PKEY>(key);
}

Owned<EC_GROUP> curve() { return Owned<EC_GROUP>(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1)); }

// Fetched once: an implicit fetch on every digest costs more than hashing a short text.
const EVP_MD* sha256Method() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
  return md;
}

bool sha256Of(std::string_view data, unsigned char out[32]) {
  unsigned int size = 0;
  return sha256Method() && EVP_Digest(data.data(), data.size(), out, &size, sha256Method(), nullptr) == 1 && size == 32;
}

Owned<EVP_PKEY_CTX> prepare(EVP_PKEY* key, bool signing) {
  Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!ctx || (signing ? EVP_PKEY_sign_init(ctx.get()) : EVP_PKEY_verify_init(ctx.get())) != 1) return nullptr;
  return ctx;
}

}  // namespace

// One context per key is set up once and reused by whichever caller finds it free; a caller that
// finds it busy sets up its own, so threads sharing a key never wait on each other.
struct KeyState {
  Owned<EVP_PKEY> key;
  bool signing = false;
  std::mutex lock;
  Owned<EVP_PKEY_CTX> ready;

  template <class Op>
  int run(Op op) {
    std::unique_lock guard(lock, std::try_to_lock);
    if (guard.owns_lock()) {
      if (!ready) ready = prepare(key.get(), signing);
      if (ready) return op(ready.get());
      guard.unlock();
    }
    auto own = prepare(key.get(), signing);
    return own ? op(own.get()) : 0;
  }
};

namespace {

std::shared_ptr<KeyState> keyState(Owned<EVP_PKEY> key, bool signing) {
  auto state = std::make_shared<KeyState>();
  state->key = std::move(key);
  state->signing = signing;
  return state;
}

// Only the one canonical encoding counts: decode, encode again, compare.
bool canonicalDer(std::string_view der) {
  if (der.empty() || der.size() > 72) return false;
  const unsigned char* p = bytes(der);
  Owned<ECDSA_SIG> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
  if (!sig || p != bytes(der) + der.size()) return false;
  unsigned char* again = nullptr;
  int againSize = i2d_ECDSA_SIG(sig.get(), &again);
  bool canonical = againSize == static_cast<int>(der.size()) && std::memcmp(again, der.data(), der.size()) == 0;
  OPENSSL_free(again);
  return canonical;
}

}  // namespace

std::optional<PrivateKey> PrivateKey::fromScalar(std::string_view scalar) {
  if (scalar.size() != 32) return std::nullopt;
  auto group = curve();
  Owned<BN_CTX> bnCtx(BN_CTX_new());
  auto d = bignum(scalar);
  if (!group || !bnCtx || !d) return std::nullopt;
  if (BN_is_zero(d.get()) || BN_cmp(d.get(), EC_GROUP_get0_order(group.get())) >= 0) return std::nullopt;
  Owned<EC_POINT> point(EC_POINT_new(group.get()));
  if (!point || EC_POINT_mul(group.get(), point.get(), d.get(), nullptr, nullptr, bnCtx.get()) != 1)
    return std::nullopt;
  std::string pub(kPublicKeySize, '\0');
  if (EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED,
                         reinterpret_cast<unsigned char*>(pub.data()), pub.size(), bnCtx.get()) != kPublicKeySize)
    return std::nullopt;
  auto key = makeKey(pub, d.get());
  if (!key) return std::nullopt;
  PrivateKey out;
  out.key_ = keyState(std::move(key), true);
  out.scalar_ = std::string(scalar);
  out.publicKey_ = std::move(pub);
  return out;
}

PrivateKey PrivateKey::generateCompact() {
  for (;;) {
    auto key = fromScalar(randomBytes(32));
    if (!key) continue;  // zero or past the order: about one draw in 2^32
    if (isCompact(key->publicKey())) return std::move(*key);
    // -d names the point (X, p - Y).
    auto group = curve();
    auto d = bignum(key->scalar());
    Owned<BIGNUM> negated(BN_new());
    if (!group || !d || !negated || BN_sub(negated.get(), EC_GROUP_get0_order(group.get()), d.get()) != 1)
      throw std::runtime_error("could not make a P-256 key");
    std::string scalar(32, '\0');
    if (BN_bn2binpad(negated.get(), reinterpret_cast<unsigned char*>(scalar.data()), 32) != 32)
      throw std::runtime_error("could not make a P-256 key");
    auto flipped = fromScalar(scalar);
    if (flipped && isCompact(flipped->publicKey())) return std::move(*flipped);
  }
}

std::string PrivateKey::sign(std::string_view data) const {
  unsigned char hash[32];
  if (!sha256Of(data, hash)) throw std::runtime_error("P-256 signing failed");
  std::string der(72, '\0');  // the longest DER signature on this curve
  size_t size = der.size();
  int ok = key_->run([&](EVP_PKEY_CTX* ctx) {
    return EVP_PKEY_sign(ctx, reinterpret_cast<unsigned char*>(der.data()), &size, hash, sizeof hash);
  });
  if (ok != 1) throw std::runtime_error("P-256 signing failed");
  der.resize(size);
  return der;
}

std::optional<PublicKey> PublicKey::parse(std::string_view x963) {
  if (x963.size() != kPublicKeySize || x963[0] != '\x04') return std::nullopt;
  auto key = makeKey(x963, nullptr);
  if (!key) return std::nullopt;
  PublicKey out;
  out.key_ = keyState(std::move(key), false);
  out.bytes_ = std::string(x963);
  return out;
}

bool PublicKey::verify(std::string_view der, std::string_view data) const {
  try {
    unsigned char hash[32];
    if (!canonicalDer(der) || !sha256Of(data, hash)) return false;
    return key_->run([&](EVP_PKEY_CTX* ctx) {
      return EVP_PKEY_verify(ctx, p256::bytes(der), der.size(), hash, sizeof hash);
    }) == 1;
  } catch (...) {  // expected: a failing allocation reads as a signature that does not check
    return false;
  }
}

bool verify(std::string_view der, std::string_view data, std::string_view publicKey) {
  // Signatures come from a few peers over and over: parsing the key costs about as much as the
  // check itself, so the last few keys are kept (all of them dropped when full).
  static std::mutex lock;
  static std::map<std::string, PublicKey, std::less<>> kept;
  constexpr size_t kKept = 32;
  std::optional<PublicKey> key;
  {
    std::lock_guard guard(lock);
    if (auto found = kept.find(publicKey); found != kept.end()) key = found->second;
  }
  if (!key) {
    key = PublicKey::parse(publicKey);
    if (!key) return false;
    std::lock_guard guard(lock);
    if (kept.size() >= kKept) kept.clear();
    kept.emplace(std::string(publicKey), *key);
  }
  return key->verify(der, data);
}

bool isCompact(std::string_view publicKey) {
  if (publicKey.size() != kPublicKeySize || publicKey[0] != '\x04') return false;
  auto group = curve();
  Owned<BIGNUM> prime(BN_new());
  auto y = bignum(publicKey.substr(33));
  Owned<BIGNUM> other(BN_new());
  if (!group || !prime || !y || !other ||
      EC_GROUP_get_curve(group.get(), prime.get(), nullptr, nullptr, nullptr) != 1 ||
      BN_sub(other.get(), prime.get(), y.get()) != 1)
    return false;
  return BN_cmp(y.get(), other.get()) <= 0;
}

std::optional<std::string> derToRaw(std::string_view der) {
  const unsigned char* p = bytes(der);
  Owned<ECDSA_SIG> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
  if (!sig) return std::nullopt;
  std::string out(64, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // Shorter numbers (about one signature in 128) are padded on the left with zeros.
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), o, 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), o + 32, 32) != 32)
    return std::nullopt;
  return out;
}

std::optional<std::string> rawToDer(std::string_view raw) {
  if (raw.size() != 64) return std::nullopt;
  Owned<ECDSA_SIG> sig(ECDSA_SIG_new());
  auto r = bignum(raw.substr(0, 32));
  auto s = bignum(raw.substr(32));
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) return std::nullopt;
  r.release();
  s.release();
  unsigned char* der = nullptr;
  int size = i2d_ECDSA_SIG(sig.get(), &der);
  if (size <= 0) return std::nullopt;
  std::string out(reinterpret_cast<const char*>(der), static_cast<size_t>(size));
  OPENSSL_free(der);
  return out;
}

}  // namespace p256

}  // namespace tarnwick::crypto
