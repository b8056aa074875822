#pragma once
// The sealed box a relay device's notification travels in: AES-256-GCM under the phone's key, bound to
// its relay id and the item id by the associated data, so the relay carries it without reading it.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/Date.hpp"
#include "base/JsonFields.hpp"
#include "core/RelayRegistration.hpp"

namespace tarnwick {

struct RelayEnvelope {
  static constexpr size_t kMaxPayload = 2772;  // bytes; the largest box is then 2,800 bytes
  static constexpr size_t kNonceBytes = 12;
  static constexpr size_t kTagBytes = 16;

  // The body of one relay push (keys sorted by the shared encoder). The send token and the key never
  // appear in it.
  struct Request {
    std::string deviceID;
    std::string itemID;
    int64_t issuedAt = 0;  // whole seconds since 1970 of the sealing
    std::string encryptionKeyID;
    std::string sealed;  // standard base64 of nonce, ciphertext and tag

    static constexpr auto jsonFields = json::fields(
        json::field("deviceID", &Request::deviceID), json::field("itemID", &Request::itemID),
        json::field("issuedAt", &Request::issuedAt), json::field("encryptionKeyID", &Request::encryptionKeyID),
        json::field("sealed", &Request::sealed));
    friend bool operator==(const Request&, const Request&) = default;
  };

  // "mirrow.push.v1|" + deviceID + "|" + itemID: authenticated, never sent.
  static std::string aad(std::string_view deviceID, std::string_view itemID);

  // Seals `payload` for one registration at `now`. Throws RelayEnvelopeFailure: invalid (the
  // registration fails its rules for `origin`, the item id is no UUID) or tooLarge (over kMaxPayload).
  static Request seal(std::string_view payload, std::string_view itemID, const RelayRegistration& registration,
                      Date now, std::string_view origin = RelayRegistration::kOrigin);

  // The cipher's refusal of a box that does not authenticate (another key, device id or item id).
  struct RelayOpenError : std::runtime_error {
    RelayOpenError() : std::runtime_error("the sealed box does not authenticate") {}
  };

  // The phone's half: the payload bytes. Throws RelayEnvelopeFailure::invalid on malformed input and
  // RelayOpenError when the box does not authenticate.
  static std::string open(std::string_view sealed, std::string_view key, std::string_view deviceID,
                          std::string_view itemID);
};

}  // namespace tarnwick
