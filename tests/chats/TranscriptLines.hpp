#pragma once
// Transcript bytes as the agents write them: one JSON record a line, files grown by the mebibyte.
#include <cstdint>
#include <string>

#include "base/Json.hpp"

namespace tarnwick::test {

inline constexpr int64_t kMiB = 1024 * 1024;

inline std::string line(const json::Value& record) { return json::encode(record) + "\n"; }

}  // namespace tarnwick::test
