#include "connect/PairingProof.hpp"

#include "base/Crypto.hpp"
#include "base/Text.hpp"

namespace tarnwick::connect::pairingProof {

std::string codeHash(std::string_view code) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!code.empty() && blank(code.front())) code.remove_prefix(1);
  while (!code.empty() && blank(code.back())) code.remove_suffix(1);
  return crypto::sha256Hex(text::lower(code));
}

std::string make(std::string_view codeHash, std::string_view phoneKey, std::string_view macId, std::string_view nonce) {
  std::string message;
  message.reserve(phoneKey.size() + macId.size() + nonce.size());
  message.append(phoneKey).append(macId).append(nonce);
  return crypto::hmacSha256(codeHash, message);
}

std::string makeFromCode(std::string_view code, std::string_view phoneKey, std::string_view macId,
                         std::string_view nonce) {
  return make(codeHash(code), phoneKey, macId, nonce);
}

bool check(std::string_view proof, std::string_view codeHash, std::string_view phoneKey, std::string_view macId,
           std::string_view nonce) {
  try {
    return crypto::constantTimeEqual(proof, make(codeHash, phoneKey, macId, nonce));
  } catch (...) {  // expected: a check never fails; whatever went wrong is a mismatch
    return false;
  }
}

bool checkCode(std::string_view proof, std::string_view code, std::string_view phoneKey, std::string_view macId,
               std::string_view nonce) {
  try {
    return check(proof, codeHash(code), phoneKey, macId, nonce);
  } catch (...) {  // expected: as above, a mismatch
    return false;
  }
}

}  // namespace tarnwick::connect::pairingProof
