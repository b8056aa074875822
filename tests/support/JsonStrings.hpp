#pragma once
// JSON lists of texts read back as string vectors: the arguments the fakes note of a run, the files
// and names the service lists.
#include <string>
#include <vector>

#include "base/Json.hpp"

namespace tarnwick::test {

// The texts of a list; an item that is no text throws.
inline std::vector<std::string> strings(const json::Value& list) {
  std::vector<std::string> out;
  for (const auto& v : list) out.push_back(v.get<std::string>());
  return out;
}

// The items of a list as texts, an item that is no text as its JSON, so that a test compares it
// instead of throwing; nothing when the value is no list.
inline std::vector<std::string> stringsOrJson(const json::Value& v) {
  std::vector<std::string> out;
  if (v.is_array())
    for (const auto& x : v) out.push_back(x.is_string() ? x.get<std::string>() : x.dump());
  return out;
}

}  // namespace tarnwick::test
