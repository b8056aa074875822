#include "push/RelayEnvelope.hpp"

#include <openssl/evp.h>

#include <memory>

#include "base/Base64.hpp"
#include "base/Crypto.hpp"
#include "base/Uuid.hpp"

namespace tarnwick {

namespace {

struct FreeCtx {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, FreeCtx>;

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

RelayEnvelopeFailure invalid() { return RelayEnvelopeFailure::invalid(); }

}  // namespace

std::string RelayEnvelope::aad(std::string_view deviceID, std::string_view itemID) {
  std::string out = "mirrow.push.v1|";
  out += deviceID;
  out += '|';
  out += itemID;
  return out;
}

RelayEnvelope::Request RelayEnvelope::seal(std::string_view payload, std::string_view itemID,
                                           const RelayRegistration& registration, Date now, std::string_view origin) {
  registration.validate(now, origin);
  if (!uuid::isValid(itemID)) throw invalid();
  auto key = base64::decode(registration.encryptionKey);
  if (!key || key->size() != 32) throw invalid();
  if (payload.size() > kMaxPayload) throw RelayEnvelopeFailure::tooLarge();

  const std::string nonce = crypto::randomBytes(kNonceBytes);
  const std::string associated = aad(registration.deviceID, itemID);
  std::string box(kNonceBytes + payload.size() + kTagBytes, '\0');
  std::copy(nonce.begin(), nonce.end(), box.begin());

  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0, total = 0;
  unsigned char* out = bytes(box) + kNonceBytes;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, bytes(*key), bytes(nonce)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes(associated), static_cast<int>(associated.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out, &len, bytes(payload), static_cast<int>(payload.size())) != 1)
    throw invalid();
  total = len;
  if (EVP_EncryptFinal_ex(ctx.get(), out + total, &len) != 1) throw invalid();
  total += len;
  if (static_cast<size_t>(total) != payload.size() ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, out + total) != 1)
    throw invalid();

  return Request{registration.deviceID, std::string(itemID), now.micros() / 1000000 /* toward zero */,
                 registration.encryptionKeyID, base64::encode(box)};
}

std::string RelayEnvelope::open(std::string_view sealed, std::string_view key, std::string_view deviceID,
                                std::string_view itemID) {
  if (key.size() != 32) throw invalid();
  if (!uuid::isValid(deviceID) || !uuid::isValid(itemID)) throw invalid();
  auto box = base64::decode(sealed);
  if (!box || box->size() < kNonceBytes + kTagBytes + 1 || box->size() > kMaxPayload + kNonceBytes + kTagBytes)
    throw invalid();

  const std::string associated = aad(deviceID, itemID);
  const size_t cipherLength = box->size() - kNonceBytes - kTagBytes;
  std::string tag = box->substr(box->size() - kTagBytes);
  std::string plain(cipherLength, '\0');

  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key), bytes(*box)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes(associated), static_cast<int>(associated.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), bytes(plain), &len, bytes(*box) + kNonceBytes, static_cast<int>(cipherLength)) !=
          1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, bytes(tag)) != 1)
    throw invalid();
  int more = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), bytes(plain) + len, &more) != 1) throw RelayOpenError();
  return plain;
}

}  // namespace tarnwick
