#pragma once
// The bodies the pairing routes read.
#include <string>

#include "base/JsonFields.hpp"

namespace tarnwick::pairingBodies {

// POST /v1/pair: the code shown on the Mac and the phone's name.
struct Pair {
  std::string code, name;
  static constexpr auto jsonFields = json::fields(json::field("code", &Pair::code), json::field("name", &Pair::name));
};

// POST /v1/phones/remove.
struct Removal {
  std::string nameOrID;
  static constexpr auto jsonFields = json::fields(json::field("nameOrID", &Removal::nameOrID));
};

}  // namespace tarnwick::pairingBodies
