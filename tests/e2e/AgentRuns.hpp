#pragma once
// What the tests of headless agent starts check of the fakes' runs, and the service's answer to a
// request it can't take.
#include <string>
#include <vector>

namespace tarnwick::test {

inline const std::string kBadRequest = R"({"error":"bad_request"})";

// Whether `flag` is directly followed by `value` among a run's arguments.
inline bool hasPair(const std::vector<std::string>& args, const std::string& flag, const std::string& value) {
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == flag && args[i + 1] == value) return true;
  return false;
}

}  // namespace tarnwick::test
