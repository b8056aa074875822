#pragma once
// The answers `status` reads, each only for the keys it needs.
#include <string>
#include <vector>

#include "base/JsonFields.hpp"
#include "core/Models.hpp"

namespace tarnwick::statusAnswers {

struct Health {
  std::string name;
  static constexpr auto jsonFields = json::fields(json::field("name", &Health::name));
};

struct Listing {
  std::vector<Item> items;
  static constexpr auto jsonFields = json::fields(json::field("items", &Listing::items));
};

}  // namespace tarnwick::statusAnswers
