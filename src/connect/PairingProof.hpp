#pragma once
// What a phone sends to show the developer typed this computer's one-time pairing code: HMAC-SHA256
// keyed by the code hash text (its 64 hex characters themselves) over the phone's key, our device id
// and the offer's nonce, so one proof fits one computer, one phone key and one envelope.
#include <string>
#include <string_view>

namespace tarnwick::connect::pairingProof {

// Blanks (spaces and tabs, not line ends) trimmed from both ends, lower-cased, SHA-256 as hex. Equal to
// the store's hash of the code as it was issued.
std::string codeHash(std::string_view code);

std::string make(std::string_view codeHash, std::string_view phoneKey, std::string_view macId, std::string_view nonce);
std::string makeFromCode(std::string_view code, std::string_view phoneKey, std::string_view macId,
                         std::string_view nonce);

// True when `proof` equals the proof made from the rest; compared without stopping at a difference.
bool check(std::string_view proof, std::string_view codeHash, std::string_view phoneKey, std::string_view macId,
           std::string_view nonce);
bool checkCode(std::string_view proof, std::string_view code, std::string_view phoneKey, std::string_view macId,
               std::string_view nonce);

}  // namespace tarnwick::connect::pairingProof
