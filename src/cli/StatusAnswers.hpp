#pragma once
// The answers `status` reads, each only for the keys it needs.
#include <string>
#include <vector>

#include "base/Json.hpp"
#include "core/Models.hpp"

namespace tarnwick::statusAnswers {

struct Health {
  std::string name;
  static Health fromJson(const json::Reader& r) { return Health{r.req<std::string>("name")}; }
  void toJson(json::Writer& w) const { w.set("name", name); }
};

struct Listing {
  std::vector<Item> items;
  static Listing fromJson(const json::Reader& r) { return Listing{r.req<std::vector<Item>>("items")}; }
  void toJson(json::Writer& w) const { w.set("items", items); }
};

}  // namespace tarnwick::statusAnswers
