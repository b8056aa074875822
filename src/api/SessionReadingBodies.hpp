#pragma once
// The answers of the chat reading routes that are records of their own.
#include <string>
#include <vector>

#include "base/Json.hpp"

namespace tarnwick::sessionReadingBodies {

// The files of a chat's project that match the query.
struct Files {
  std::vector<std::string> files;
  static Files fromJson(const json::Reader& r) { return {r.req<std::vector<std::string>>("files")}; }
  void toJson(json::Writer& w) const { w.set("files", files); }
};

}  // namespace tarnwick::sessionReadingBodies
