#pragma once
// The bodies the pairing routes read.
#include <string>

#include "base/Json.hpp"

namespace tarnwick::pairingBodies {

struct Pair {
  std::string code;
  std::string name;
  static Pair fromJson(const json::Reader& r) { return {r.req<std::string>("code"), r.req<std::string>("name")}; }
  void toJson(json::Writer& w) const { w.set("code", code).set("name", name); }
};

struct Removal {
  std::string nameOrID;
  static Removal fromJson(const json::Reader& r) { return {r.req<std::string>("nameOrID")}; }
  void toJson(json::Writer& w) const { w.set("nameOrID", nameOrID); }
};

}  // namespace tarnwick::pairingBodies
