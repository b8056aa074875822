#pragma once
// The answers of the chat reading routes that are records of their own.
#include <string>
#include <vector>

#include "base/JsonFields.hpp"

namespace tarnwick::sessionReadingBodies {

// The files of a chat's project that match the query.
struct Files {
  std::vector<std::string> files;
  static constexpr auto jsonFields = json::fields(json::field("files", &Files::files));
};

}  // namespace tarnwick::sessionReadingBodies
