#pragma once
// The bodies the tunnel routes read.
#include <string>

#include "base/JsonFields.hpp"

namespace tarnwick::directBodies {

// POST /v1/direct/pin: the phone's P-256 key, X9.63, standard Base64.
struct Pin {
  std::string publicKey;
  static constexpr auto jsonFields = json::fields(json::field("publicKey", &Pin::publicKey));
};

// POST /v1/direct/revoke: a pinned device id or its beginning (6 characters or more).
struct Revoke {
  std::string id;
  static constexpr auto jsonFields = json::fields(json::field("id", &Revoke::id));
};

// POST /v1/pair/account: a phone of the same account proves itself.
struct Proof {
  std::string publicKey, time, signature, name;
  static constexpr auto jsonFields =
      json::fields(json::field("publicKey", &Proof::publicKey), json::field("time", &Proof::time),
                   json::field("signature", &Proof::signature), json::field("name", &Proof::name));
};

}  // namespace tarnwick::directBodies
